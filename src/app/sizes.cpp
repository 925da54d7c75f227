#include "app/sizes.h"

#include <algorithm>

#include "base/float80.h"

namespace pixtrim {

NewSize ComputeNewSize(const RunSettings& settings, int32_t width, int32_t height) {
  Float80 ratio;
  if (settings.TargetHeight > 0 && settings.TargetWidth == -1)
    ratio = Multiply(Divide(settings.TargetHeight, height), 100);
  else if (settings.TargetHeight == -1 && settings.TargetWidth > 0)
    ratio = Multiply(Divide(settings.TargetWidth, width), 100);
  else
    ratio = settings.Ratio;

  NewSize size;
  if (ratio > 0) {
    size.rule = NewSize::Rule::kScale;
    size.height = Round(Multiply(Divide(height, 100), ratio));
    size.width = Round(Multiply(Divide(width, 100), ratio));
  } else if (settings.TargetHeight > 0 && settings.TargetWidth > 0) {
    size.rule = NewSize::Rule::kBox;
    size.width = settings.TargetWidth;
    size.height = settings.TargetHeight;
  } else {
    size.rule = NewSize::Rule::kKeep;
    size.width = width;
    size.height = height;
  }
  return size;
}
namespace {

// One axis: the drawn extent (a 32-bit float) centred in a box of `box`
// pixels, from a source of `source` pixels. Returns the first painted pixel
// and sets the painted count.
int32_t PlaceAxis(float drawn, int32_t box, int32_t source, int32_t* painted) {
  const Float80 gap = static_cast<Float80>(box) - drawn;
  // What the rounding of the new size left over: the image covers the box.
  if (gap <= 1 && source >= box) {
    *painted = box;
    return 0;
  }
  int64_t left = std::clamp<int64_t>(Round(gap / 2), 0, box);
  int64_t right = std::clamp<int64_t>(Round(static_cast<Float80>(left) + drawn), left, box);
  if (right == left && left < box) right = left + 1;                         // never lose the image entirely
  *painted = static_cast<int32_t>(std::min<int64_t>(right - left, source));  // never enlarged
  return static_cast<int32_t>(left);
}

}  // namespace

Placement PlaceImage(int32_t src_width, int32_t src_height, int32_t box_width, int32_t box_height) {
  Placement p;
  p.box_width = box_width;
  p.box_height = box_height;
  if (box_width <= 0 || box_height <= 0 || src_width <= 0 || src_height <= 0) return p;
  Float80 sx = static_cast<Float80>(src_width) / box_width;
  Float80 sy = static_cast<Float80>(src_height) / box_height;
  float s = static_cast<float>(sx > sy ? sx : sy);
  float drawn_w = static_cast<float>(src_width), drawn_h = static_cast<float>(src_height);
  if (s >= 1) {
    drawn_w = static_cast<float>(src_width) / s;
    drawn_h = static_cast<float>(src_height) / s;
  }
  p.x = PlaceAxis(drawn_w, box_width, src_width, &p.width);
  p.y = PlaceAxis(drawn_h, box_height, src_height, &p.height);
  return p;
}

int ChooseReduction(int32_t src_width, int32_t src_height, int max_reduction, const Placement& placement) {
  // At least this many decoded pixels for every painted pixel.
  constexpr int kReducingGap = 2;
  for (int d = max_reduction; d > 1; d /= 2) {
    const int64_t w = (int64_t{src_width} + d - 1) / d;
    const int64_t h = (int64_t{src_height} + d - 1) / d;
    if (w >= int64_t{kReducingGap} * placement.width && h >= int64_t{kReducingGap} * placement.height) return d;
  }
  return 1;
}

}  // namespace pixtrim
