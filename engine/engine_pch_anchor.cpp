// The object the engine's shared precompiled header is built with (engine/CMakeLists.txt).
