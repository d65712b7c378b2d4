// The target that compiles tests/support/TestPch.h once; the test executables
// reuse its precompiled header.
