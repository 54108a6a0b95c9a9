#pragma once

// libvips set-up and ownership shared by everything in visuals that reads or writes pixels.

#include <memory>
#include <string>
#include <vips/vips.h>

namespace tellvane::visuals {

// Starts libvips once per process.
void ensure_vips();

struct VipsUnref {
  void operator()(VipsImage* image) const noexcept {
    if (image) g_object_unref(image);
  }
};
using VipsImagePtr = std::unique_ptr<VipsImage, VipsUnref>;

// libvips keeps errors in a per-process buffer; this takes the text and clears it.
std::string take_vips_error();

} // namespace tellvane::visuals
