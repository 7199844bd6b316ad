#pragma once

#include <expected>
#include <utility>

// Error propagation for functions that return std::expected, so that a
// sequence of fallible steps reads as the steps themselves. g++ 12's
// std::expected has no and_then/transform, and a statement expression would
// not be standard C++, hence two statement macros:
//
//     PAK_TRY(create_output_directory(layout));          // value discarded
//     PAK_TRY_ASSIGN(auto bundle, read_input_bundle(options));
//
// On failure the enclosing function returns the step's error unchanged; its
// return type must be a std::expected whose error type the error converts to.

#define PAK_TRY_CONCAT_INNER(a, b) a##b
#define PAK_TRY_CONCAT(a, b) PAK_TRY_CONCAT_INNER(a, b)

#define PAK_TRY(...)                                                        \
    do {                                                                    \
        if (auto pak_try_result = (__VA_ARGS__); !pak_try_result) {         \
            return std::unexpected(std::move(pak_try_result).error());      \
        }                                                                   \
    } while (false)

#define PAK_TRY_ASSIGN(declaration, ...) \
    PAK_TRY_ASSIGN_IMPL(PAK_TRY_CONCAT(pak_try_result_, __COUNTER__), declaration, __VA_ARGS__)

#define PAK_TRY_ASSIGN_IMPL(result, declaration, ...)        \
    auto result = (__VA_ARGS__);                             \
    if (!result) return std::unexpected(std::move(result).error()); \
    declaration = std::move(*result)
