# Finds the ONNX Runtime C library that scripts/setup unpacks into
# .deps/onnxruntime (Debian 12 does not package it).
# Defines the imported target OnnxRuntime::onnxruntime.
set(_ort_hint "${PROJECT_SOURCE_DIR}/.deps/onnxruntime")
find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_c_api.h
  HINTS "${_ort_hint}/include" NO_DEFAULT_PATH)
find_library(OnnxRuntime_LIBRARY NAMES onnxruntime
  HINTS "${_ort_hint}/lib" NO_DEFAULT_PATH)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime
  REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR)
if(OnnxRuntime_FOUND AND NOT TARGET OnnxRuntime::onnxruntime)
  add_library(OnnxRuntime::onnxruntime SHARED IMPORTED)
  set_target_properties(OnnxRuntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${OnnxRuntime_LIBRARY}"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${OnnxRuntime_INCLUDE_DIR}")
endif()
