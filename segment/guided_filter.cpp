/*
 * Fits, around each low-grid pixel, a straight line that predicts the mask from the guide, then
 * evaluates the upsampled lines on the full-size guide. The constructor computes what depends only
 * on the sizes and radius: the horizontal taps and the reciprocal box counts. A call to apply then
 * runs in a fixed order: products, box means, coefficients, means of the coefficients, widening
 * across, and finally blending down while writing bytes. The stages pass data through member
 * buffers that the next call overwrites, so calls on one object must not overlap.
 */
#include "segment/guided_filter.h"

#include <algorithm>
#include <cmath>

namespace kestrava {
namespace {

// Half-pixel-centre source coordinate of destination index `i`.
void taps(int dst, int src, std::vector<int>* i0, std::vector<int>* i1, std::vector<float>* f) {
  i0->resize(static_cast<size_t>(dst));
  i1->resize(static_cast<size_t>(dst));
  f->resize(static_cast<size_t>(dst));
  const double scale = static_cast<double>(src) / dst;
  for (int i = 0; i < dst; ++i) {
    // With dst 128 and src 32, index 2 gives 2.5 * 0.25 - 0.5 = 0.125, so taps 0 and 1 with weight
    // 0.125. Index 0 would give -0.375; the clamp lifts it to 0, which also makes the integer cast
    // below a floor.
    const double s = std::clamp((i + 0.5) * scale - 0.5, 0.0, static_cast<double>(src - 1));
    const int lo = static_cast<int>(s);
    (*i0)[static_cast<size_t>(i)] = lo;
    (*i1)[static_cast<size_t>(i)] = std::min(lo + 1, src - 1);
    (*f)[static_cast<size_t>(i)] = static_cast<float>(s - lo);
  }
}

}  // namespace

// The low sizes must be at least 1, because taps and apply clamp to an upper bound of size - 1.
GuidedFilter::GuidedFilter(int lowWidth, int lowHeight, int width, int height, int radius,
                           float eps)
    : lowWidth_(lowWidth),
      lowHeight_(lowHeight),
      width_(width),
      height_(height),
      radius_(radius),
      eps_(eps) {
  const size_t n = static_cast<size_t>(lowWidth) * static_cast<size_t>(lowHeight);
  for (auto* v : {&i_, &p_, &ip_, &ii_, &meanI_, &meanP_, &meanIp_, &meanIi_, &a_, &b_, &tmp_}) {
    v->assign(n, 0.0f);
  }
  inverseCount_.assign(n, 0.0f);
  columnSums_.assign(static_cast<size_t>(lowWidth), 0.0f);
  for (int y = 0; y < lowHeight; ++y) {
    // With radius 2 on a large enough grid, a corner box covers 3 x 3 pixels and stores 1/9, an
    // inner one 1/25.
    const int rows = std::min(y + radius, lowHeight - 1) - std::max(y - radius, 0) + 1;
    for (int x = 0; x < lowWidth; ++x) {
      const int cols = std::min(x + radius, lowWidth - 1) - std::max(x - radius, 0) + 1;
      inverseCount_[static_cast<size_t>(y) * static_cast<size_t>(lowWidth) +
                    static_cast<size_t>(x)] = 1.0f / static_cast<float>(rows * cols);
    }
  }
  taps(width, lowWidth, &x0_, &x1_, &fx_);
  rowsA_.assign(static_cast<size_t>(lowHeight) * static_cast<size_t>(width), 0.0f);
  rowsB_.assign(rowsA_.size(), 0.0f);
}

// Mean over the box clipped to the grid: running sums across, then down.
void GuidedFilter::boxMean(const float* in, float* out) {
  const int w = lowWidth_, h = lowHeight_, r = radius_;
  for (int y = 0; y < h; ++y) {
    const float* row = in + static_cast<size_t>(y) * static_cast<size_t>(w);
    float* t = tmp_.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    float sum = 0.0f;
    // Primes the window with the first r values; the loop below adds the one at x + r. With r = 2,
    // x = 0 sums columns 0 to 2, and x = 3 adds column 5 and drops column 0.
    for (int x = 0; x < std::min(r, w); ++x) sum += row[x];
    for (int x = 0; x < w; ++x) {
      if (x + r < w) sum += row[x + r];
      if (x - r - 1 >= 0) sum -= row[x - r - 1];
      t[x] = sum;
    }
  }
  // Down the columns, a whole row at a time.
  const size_t stride = static_cast<size_t>(w);
  float* sums = columnSums_.data();
  // The sums are a member and still hold the previous call's totals.
  std::fill(columnSums_.begin(), columnSums_.end(), 0.0f);
  for (int y = 0; y < std::min(r, h); ++y) {
    const float* t = tmp_.data() + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) sums[x] += t[x];
  }
  for (int y = 0; y < h; ++y) {
    if (y + r < h) {
      const float* t = tmp_.data() + static_cast<size_t>(y + r) * stride;
      for (int x = 0; x < w; ++x) sums[x] += t[x];
    }
    if (y - r - 1 >= 0) {
      // The row leaving the box is read again from tmp_, so the across pass must keep its sums for
      // the whole grid.
      const float* t = tmp_.data() + static_cast<size_t>(y - r - 1) * stride;
      for (int x = 0; x < w; ++x) sums[x] -= t[x];
    }
    const float* inv = inverseCount_.data() + static_cast<size_t>(y) * stride;
    float* o = out + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; ++x) o[x] = sums[x] * inv[x];
  }
}

void GuidedFilter::apply(const uint8_t* guideLow, int guideLowStride, const float* mask,
                         const uint8_t* guide, int guideStride, uint8_t* out, int outStride,
                         uint8_t black, uint8_t white) {
  const int w = lowWidth_, h = lowHeight_;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  constexpr float kByte = 1.0f / 255.0f;
  for (int y = 0; y < h; ++y) {
    const uint8_t* g = guideLow + static_cast<size_t>(y) * static_cast<size_t>(guideLowStride);
    const size_t base = static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int x = 0; x < w; ++x) {
      const float iv = static_cast<float>(g[x]) * kByte;
      const float pv = mask[base + static_cast<size_t>(x)];
      i_[base + static_cast<size_t>(x)] = iv;
      p_[base + static_cast<size_t>(x)] = pv;
      ip_[base + static_cast<size_t>(x)] = iv * pv;
      ii_[base + static_cast<size_t>(x)] = iv * iv;
    }
  }
  boxMean(i_.data(), meanI_.data());
  boxMean(p_.data(), meanP_.data());
  boxMean(ip_.data(), meanIp_.data());
  boxMean(ii_.data(), meanIi_.data());
  for (size_t k = 0; k < n; ++k) {
    const float variance = meanIi_[k] - meanI_[k] * meanI_[k];
    const float covariance = meanIp_[k] - meanI_[k] * meanP_[k];
    // Where the guide is flat, covariance is near 0 and eps_ keeps the divisor away from 0, so a
    // is near 0 and b near the mask's local mean.
    const float a = covariance / (variance + eps_);
    a_[k] = a;
    b_[k] = meanP_[k] - a * meanI_[k];
  }
  // i_ and p_ can be overwritten here because their means and products are already taken.
  boxMean(a_.data(), i_.data());  // mean of a
  boxMean(b_.data(), p_.data());  // mean of b

  // Fold the guide's byte scale and the output range into the coefficients, so that each output
  // pixel is one multiply-add: out = A * guide + B.
  const float range = static_cast<float>(white - black);
  const float scaleA = range * kByte;
  for (int y = 0; y < h; ++y) {
    const float* ma = i_.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    const float* mb = p_.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    float* ra = rowsA_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_);
    float* rb = rowsB_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_);
    for (int x = 0; x < width_; ++x) {
      const size_t x0 = static_cast<size_t>(x0_[static_cast<size_t>(x)]);
      const size_t x1 = static_cast<size_t>(x1_[static_cast<size_t>(x)]);
      const float f = fx_[static_cast<size_t>(x)];
      ra[x] = (ma[x0] + f * (ma[x1] - ma[x0])) * scaleA;
      // The extra 0.5 turns the final truncating cast into rounding. For black 16, white 235, a =
      // 0 and b = 0.5, this gives 109.5 + 16 + 0.5 = 126.
      rb[x] = (mb[x0] + f * (mb[x1] - mb[x0])) * range + static_cast<float>(black) + 0.5f;
    }
  }
  const double scaleY = static_cast<double>(h) / height_;
  // The bounds carry the same 0.5, so a white of 255 caps at 255.5 and still casts to 255. They
  // assume black is not above white.
  const float lo = static_cast<float>(black) + 0.5f, hi = static_cast<float>(white) + 0.5f;
  for (int y = 0; y < height_; ++y) {
    const double s = std::clamp((y + 0.5) * scaleY - 0.5, 0.0, static_cast<double>(h - 1));
    const int y0 = static_cast<int>(s);
    const int y1 = std::min(y0 + 1, h - 1);
    const float fy = static_cast<float>(s - y0);
    const float* __restrict a0 =
        rowsA_.data() + static_cast<size_t>(y0) * static_cast<size_t>(width_);
    const float* __restrict a1 =
        rowsA_.data() + static_cast<size_t>(y1) * static_cast<size_t>(width_);
    const float* __restrict b0 =
        rowsB_.data() + static_cast<size_t>(y0) * static_cast<size_t>(width_);
    const float* __restrict b1 =
        rowsB_.data() + static_cast<size_t>(y1) * static_cast<size_t>(width_);
    const uint8_t* __restrict g = guide + static_cast<size_t>(y) * static_cast<size_t>(guideStride);
    // Because of __restrict, out must not overlap the guide.
    uint8_t* __restrict o = out + static_cast<size_t>(y) * static_cast<size_t>(outStride);
    for (int x = 0; x < width_; ++x) {
      const float a = a0[x] + fy * (a1[x] - a0[x]);
      const float b = b0[x] + fy * (b1[x] - b0[x]);
      const float v = std::min(std::max(a * static_cast<float>(g[x]) + b, lo), hi);
      o[x] = static_cast<uint8_t>(v);
    }
  }
}

}  // namespace kestrava
