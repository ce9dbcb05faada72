# Project-wide compiler settings and helpers for the package's code kinds.

option(QTR5_WERROR "Treat warnings as errors" ON)
set(QTR5_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address,undefined' or 'thread'")

add_compile_options(-Wall -Wextra -Wno-multichar)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  # GCC 12 reports impossible overlaps inside std::string at -O3 (a known false positive).
  add_compile_options(-Wno-restrict)
endif()
if(QTR5_WERROR)
  add_compile_options(-Werror)
endif()

if(QTR5_SANITIZE)
  add_compile_options(-fsanitize=${QTR5_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # GCC's flow analysis gives false "may be used uninitialized" warnings on
  # instrumented code; the normal build keeps the warning.
  add_compile_options(-Wno-maybe-uninitialized)
  # Line tables are all a sanitizer's report needs; full debug information
  # costs a third of these builds' time.
  add_compile_options(-g1)
  if(QTR5_SANITIZE MATCHES "undefined")
    # The vptr check needs type information, which kernel code is built without.
    add_compile_options(-fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=${QTR5_SANITIZE})
  add_compile_definitions(QTR5_SANITIZED=1)
endif()

# libFuzzer targets: everything is built with coverage instrumentation and
# AddressSanitizer and UndefinedBehaviorSanitizer; needs clang.
option(QTR5_FUZZ "Build the libFuzzer targets (needs -DCMAKE_CXX_COMPILER=clang++)" OFF)
if(QTR5_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QTR5_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The USB IDs of the supported device (include/productids.h has the defaults).
set(QTR5_USB_VENDOR_ID "" CACHE STRING "USB vendor ID of the supported device, e.g. 0x3A51 (empty: the default)")
set(QTR5_USB_PRODUCT_ID "" CACHE STRING "USB product ID of the supported device (empty: the default)")
if(QTR5_USB_VENDOR_ID)
  add_compile_definitions(QTR5_USB_VENDOR_ID=${QTR5_USB_VENDOR_ID})
endif()
if(QTR5_USB_PRODUCT_ID)
  add_compile_definitions(QTR5_USB_PRODUCT_ID=${QTR5_USB_PRODUCT_ID})
endif()

# Windows code of the package: Windows types and calls only.
# QTR5_PACKAGE_CODE makes the simulation's headers refuse to be included.
function(qtr5_package_code target)
  target_compile_options(${target} PRIVATE -Wno-unknown-pragmas)
  target_compile_definitions(${target} PRIVATE QTR5_PACKAGE_CODE=1)
endfunction()

# Kernel-mode package code: no exceptions, no RTTI.
function(qtr5_kernel_code target)
  qtr5_package_code(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# One GoogleTest executable whose tests CTest runs one process each.
#   qtr5_test(name SOURCES a.cpp b.cpp LIBS lib... [LABELS concurrency])
# Tests labelled "concurrency" also run under ThreadSanitizer in ./qtr5 test.
# SERIAL: the tests run with no other test beside them (machines whose
# timing a loaded host disturbs). TIMEOUT: seconds a test may take (300).
function(qtr5_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qtr5_testsupport GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
