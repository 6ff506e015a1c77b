// The source the engine areas' shared precompiled header is built with (engine/CMakeLists.txt):
// the header itself is all it compiles.
