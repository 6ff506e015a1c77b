// The source the test programs' shared precompiled header is built with (tests/CMakeLists.txt):
// the header itself is all it compiles.
