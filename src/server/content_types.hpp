#pragma once

#include <cstddef>

namespace lopak {

// How many extensions the content-type table holds and how many distinct types they map to.
struct ContentTypeTableSize {
  std::size_t extensions;
  std::size_t content_types;
};

// Measures the table that LopakTo::LookUpContentType reads, building it if needed.
ContentTypeTableSize MeasureContentTypeTable();

}  // namespace lopak
