#pragma once

// Where this build and its sources are. They live in one generated file rather than in compiler
// definitions, so that every other object compiles to the same bytes in any checkout and a clone in
// another folder reuses them from the compiler cache.
namespace brimvale::test {

const char* build_dir();
const char* source_dir();

}  // namespace brimvale::test
