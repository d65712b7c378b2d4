#pragma once

#include <filesystem>

// Where the checkout and the build folder are. Compiled into one small
// generated source, so that the other test sources do not depend on the
// folders they were built in (and a compiler cache serves other checkouts).
namespace relay_test_support {

std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

}  // namespace relay_test_support
