# The fuzzing configuration (TARNSTOCK_FUZZ): everything is compiled with
# clang, AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's
# coverage instrumentation, so the libraries under test report what the
# fuzz targets reach; only the targets in fuzz/ link libFuzzer itself (and
# its main). The programs and unit tests are built too, with the same
# instrumentation, and run as usual.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR
          "TARNSTOCK_FUZZ needs clang for C and C++ (found ${CMAKE_C_COMPILER_ID} and "
          "${CMAKE_CXX_COMPILER_ID}); configure a fresh build folder with "
          "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()

# Refuse early, with the package to install, when the libFuzzer runtime is
# missing; otherwise the first fuzz target would fail to link.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer")
check_cxx_source_compiles(
  "#include <cstddef>
   #include <cstdint>
   extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }"
  TARNSTOCK_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT TARNSTOCK_HAVE_LIBFUZZER)
  message(FATAL_ERROR "clang cannot link -fsanitize=fuzzer; install libclang-rt-14-dev "
                      "(scripts/install-deps.sh does)")
endif()

# Every finding aborts, so that libFuzzer records the input.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
