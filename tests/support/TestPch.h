#pragma once

// The headers that nearly every test source parses, precompiled once for all
// test executables (RELAY_TEST_PCH): GoogleTest, the standard library's
// common parts, fmt, Boost.JSON, Asio and Beast. Every test source still
// includes what it uses.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
