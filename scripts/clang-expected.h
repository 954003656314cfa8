// Included first by clang-based tools (clang-tidy): libstdc++ 12 declares
// std::expected only when the compiler announces C++20 concepts in full,
// which clang 16 implements without announcing it.
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#pragma clang diagnostic ignored "-Wmacro-redefined"
#undef __cpp_concepts
#define __cpp_concepts 202002L
