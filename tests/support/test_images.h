// Small real images for upload tests, drawn with libgd: a PNG of any size in
// one colour, with a lighter band so a screenshot shows it.
#pragma once

#include <gd.h>

#include <string>

namespace quendal::testing {

inline std::string SolidPng(int width, int height, int rgb = 0x2f6fdd) {
  gdImagePtr im = gdImageCreateTrueColor(width, height);
  gdImageFilledRectangle(im, 0, 0, width - 1, height - 1,
                         gdTrueColor((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff));
  gdImageFilledRectangle(im, 0, height / 3, width - 1, height / 3 + height / 6, gdTrueColor(255, 255, 255));
  int size = 0;
  void* bytes = gdImagePngPtr(im, &size);
  std::string out(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
  gdFree(bytes);
  gdImageDestroy(im);
  return out;
}

}  // namespace quendal::testing
