/*
 * Adapts the Gaussian means of a pocketsphinx acoustic model to a speaker, from speech the decoder
 * has already recognised. readAcousticModel loads the model definition first, because the later
 * readers check their sizes against it. accumulateUtterance aligns each confident word to model
 * states and adds soft counts per Gaussian to the statistics, which can be merged with add.
 * estimateAdaptedModel turns those sums into linear transforms of the means (MLLR), with optional
 * phone classes and MAP, and returns transform text or a means file. One model must serve all
 * steps, since the statistics are flat arrays laid out by its sizes.
 */
#include "speech/speaker_adaptation.h"

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/logmath.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

namespace norvane::speech {

inline constexpr const char* kAdaptationErrorDomain = "Speech.Adaptation";

namespace {

Error adaptationError(int64_t code, std::string description) {
  return Error(kAdaptationErrorDomain, code, std::move(description));
}

constexpr int kWordPositions = 4;  // internal, begin, end, single (pocketsphinx's mdef.h)
constexpr int kInternal = 0;
constexpr int kBegin = 1;
constexpr int kEnd = 2;
constexpr int kSingle = 3;

// pocketsphinx's mixture weights in a sendump are -log(w) in units of its 8-bit log table:
// base 1.0001 shifted by 10 bits (ptm_mgau.c, SENSCR_SHIFT).
const double kMixwUnit = 1024.0 * std::log(1.0001);
// The decoder's floors (-varfloor, -tmatfloor defaults).
constexpr double kVarianceFloor = 1e-4;
constexpr double kTransitionFloor = 1e-4;
// Stands for the log of zero. Adding a finite score leaves it unchanged, and the strict
// comparisons in alignPhones never choose it, so a forbidden transition stays forbidden along a
// whole path.
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A little-endian reader over bytes; every read is checked against the end.
class Bytes {
 public:
  explicit Bytes(const std::string& data, size_t at = 0) : data_(data), at_(at) {}
  bool ok() const { return ok_; }
  size_t at() const { return at_; }
  // A target past the end is clamped and marks the reader as failed, so at_ stays within the data
  // and left() cannot wrap below zero.
  void seek(size_t at) {
    if (at > data_.size()) ok_ = false;
    at_ = std::min(at, data_.size());
  }
  // A read that does not fit returns zero, leaves the position alone and clears ok_, which nothing
  // sets again. Callers can therefore make a run of reads and test ok() once, before they rely on
  // the values.
  template <typename T>
  T read() {
    T value{};
    if (at_ + sizeof(T) > data_.size()) {
      ok_ = false;
      return value;
    }
    std::memcpy(&value, data_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  const char* pointer() const { return data_.data() + at_; }
  size_t left() const { return data_.size() - at_; }

 private:
  // Held by reference: the string must outlive the reader and keep its contents, and pointer()
  // points into it.
  const std::string& data_;
  size_t at_;
  bool ok_ = true;
};

// The body of a Sphinx-3 parameter file ("s3", header lines, "endhdr", byte-order magic): the
// offset of the first value, or nothing.
std::optional<size_t> s3Body(const std::string& data) {
  if (data.compare(0, 3, "s3\n") != 0) return std::nullopt;
  // "endhdr" on a line of its own, after spaces that align the values.
  const size_t end = data.find("endhdr\n");
  if (end == std::string::npos) return std::nullopt;
  const size_t lineStart = data.rfind('\n', end);
  // From the start of the line, the first character that is not a space must be the "e" of the
  // match. Text that merely ends in "endhdr" is refused.
  if (lineStart == std::string::npos || data.find_first_not_of(' ', lineStart + 1) != end) {
    return std::nullopt;
  }
  // Seven is the length of "endhdr" with its line feed. The magic number is read in this machine's
  // byte order, so a file written in the other order shows 0x44332211 and is refused; after the
  // read the position is just past the magic.
  Bytes bytes(data, end + 7);
  if (bytes.read<uint32_t>() != 0x11223344u || !bytes.ok()) return std::nullopt;
  return bytes.at();
}

}  // namespace

// Recomputes the size from the counts in the file and compares it with the bytes that are there.
// The match must be exact, so a file cut short fails, and so does one with anything after its
// values, such as a trailing checksum.
bool meansFileIsWhole(const std::string& file) {
  const std::optional<size_t> body = s3Body(file);
  if (!body) return false;
  Bytes bytes(file, *body);
  const int64_t codebooks = bytes.read<int32_t>();
  const int64_t streams = bytes.read<int32_t>();
  const int64_t densities = bytes.read<int32_t>();
  if (!bytes.ok() || codebooks <= 0 || streams <= 0 || streams > 64 || densities <= 0) return false;
  int64_t length = 0;
  for (int64_t f = 0; f < streams; ++f) {
    const int32_t len = bytes.read<int32_t>();
    if (len <= 0) return false;
    length += len;
  }
  const int64_t count = bytes.read<int32_t>();
  // The stored count must equal the product of the dimensions: 2 codebooks, 4 densities and three
  // streams of 13 values need 2 * 4 * 39 = 312 floats, so 1248 bytes must follow.
  if (!bytes.ok() || count != codebooks * densities * length) return false;
  return bytes.left() == static_cast<size_t>(count) * sizeof(float);
}

// The model in flat arrays, filled by the read functions below and then shared as const. The
// accessors do not check their indices: they rely on the ranges the readers have verified, so a
// new way of filling these arrays has to verify the same ranges.
class AcousticModel {
 public:
  int ciPhones = 0;
  int phones = 0;
  int emitStates = 0;
  int senones = 0;
  // Stays -1 when the model has no phone named SIL. Then nearestPhone skips its silence back-off,
  // and accumulateUtterance skips the words that would need silence as context.
  int silence = -1;
  std::vector<std::string> ciNames;
  std::map<std::string, int> ciIds;
  std::vector<bool> filler;  // per CI phone
  struct TreeNode {
    int16_t context;
    int16_t children;
    int32_t value;  // a phone at a leaf, else the first child's index
  };
  std::vector<TreeNode> tree;
  // The row of senoneSequences that holds the phone's states. Phones may share a row, and so share
  // all their senones.
  std::vector<int32_t> phoneSsid;
  std::vector<int32_t> phoneTmat;
  std::vector<int32_t> phoneBase;         // the CI phone of each phone
  std::vector<uint16_t> senoneSequences;  // [ssid][state]
  // Starts as -1 for each senone and is filled from the phones. With a single shared codebook
  // readGaussianParameters sets every entry to 0.
  std::vector<int> senoneCodebook;

  // Gaussians: streams x codebooks x densities, each stream's vectors of its own length.
  int streams = 0;
  int codebooks = 0;
  int densities = 0;
  std::vector<int> streamLength;
  std::vector<size_t> streamOffset;  // of each stream's first dimension in a whole feature vector
  int featureLength = 0;
  std::vector<std::vector<float>> means;       // [stream][(codebook * densities + k) * len + d]
  std::vector<std::vector<float>> inverseVar;  // same layout: 1 / variance (floored)
  std::vector<std::vector<float>> logNorm;     // [stream][codebook * densities + k]
  std::vector<std::vector<float>> variances;   // floored, for MAP
  // Includes the byte-order magic and stops before the counts, so estimateAdaptedModel can append
  // new counts and values right after it.
  std::string meansHeader;                     // the means file up to its first value
  // Mixture weights as natural-log values: [senone][stream][density].
  std::vector<float> logWeights;
  // Transition log probabilities: [tmat][from][to], to == emitStates is the exit.
  std::vector<float> logTransitions;

  // Counts Gaussians, not floats: for a vector the result is multiplied by the stream's length.
  // With 128 densities, codebook 3 and k 5 give 389, and in a stream of length 13 that mean starts
  // at 389 * 13 = 5057.
  size_t gaussian(int codebook, int k) const {
    return static_cast<size_t>(codebook) * densities + k;
  }

  const uint16_t* senonesOf(int phone) const {
    return senoneSequences.data() + static_cast<size_t>(phoneSsid[phone]) * emitStates;
  }
  // A row has one column more than there are emitting states, for the exit. With 3 states, matrix
  // 2, from 1 and to 3 give (2 * 3 + 1) * 4 + 3 = 31.
  float transition(int phone, int from, int to) const {
    return logTransitions[(static_cast<size_t>(phoneTmat[phone]) * emitStates + from) *
                              (emitStates + 1) +
                          to];
  }

  // pocketsphinx's bin_mdef_phone_id: the triphone (base, left, right, position), or -1.
  int phoneId(int base, int left, int right, int position) const {
    // The tree is searched in this order: position, base phone, left, right. A filler neighbour is
    // replaced by silence, because the tree is asked for one context for all of them. left and
    // right must be valid CI phones, since they index filler.
    const int16_t context[4] = {
        static_cast<int16_t>(position), static_cast<int16_t>(base),
        static_cast<int16_t>(silence >= 0 && filler[left] ? silence : left),
        static_cast<int16_t>(silence >= 0 && filler[right] ? silence : right)};
    // The first four nodes are the roots, one for each word position, which is why readMdef
    // refuses a smaller tree.
    size_t first = 0;
    size_t count = kWordPositions;
    for (int level = 0; level < 4; ++level) {
      size_t i = first;
      for (; i < first + count && i < tree.size(); ++i) {
        if (tree[i].context == context[level]) break;
      }
      if (i >= first + count || i >= tree.size()) return -1;
      // A node without children ends the search, and its value may itself be -1. Otherwise the
      // value and the child count give the next range: value 10 with 3 children means nodes 10 to
      // 12 are searched on the next level.
      if (tree[i].children == 0) return tree[i].value;
      first = static_cast<size_t>(tree[i].value);
      count = static_cast<size_t>(tree[i].children);
    }
    return -1;
  }

  // pocketsphinx's bin_mdef_phone_id_nearest: backs off to other positions, silence contexts and
  // finally the base phone, as the decoder does.
  int nearestPhone(int base, int left, int right, int position) const {
    // A result below zero covers both a context missing from the tree and a leaf without a phone,
    // so either one moves on to the next fallback.
    int p = phoneId(base, left, right, position);
    if (p >= 0) return p;
    for (int other = 0; other < kWordPositions; ++other) {
      if (other != position && (p = phoneId(base, left, right, other)) >= 0) return p;
    }
    if (silence >= 0) {
      int newLeft = left, newRight = right;
      // At a word's edge the outer neighbour becomes silence even if it is a real phone. A phone
      // at kBegin with left neighbour S is retried with SIL on the left and its right neighbour
      // kept; a one-phone word gets silence on both sides.
      if (filler[left] || position == kBegin || position == kSingle) newLeft = silence;
      if (filler[right] || position == kEnd || position == kSingle) newRight = silence;
      if (newLeft != left || newRight != right) {
        if ((p = phoneId(base, newLeft, newRight, position)) >= 0) return p;
        for (int other = 0; other < kWordPositions; ++other) {
          if (other != position && (p = phoneId(base, newLeft, newRight, other)) >= 0) return p;
        }
      }
    }
    // A base phone's number is also its phone number, as the CI phones come first in the phone
    // table, so this is always a usable result.
    return base;
  }
};

namespace {

// Reads strictly in file order, so fields without a use here are still read to keep the position
// right. The range checks come after the tables are loaded and before senonesOf is first called,
// because that accessor indexes with the loaded values.
std::optional<Error> readMdef(AcousticModel& m, const std::string& data) {
  auto bad = [] { return adaptationError(1, "the model definition (mdef) is not readable"); };
  Bytes b(data);
  if (b.read<uint32_t>() != 0x46444d42u) return bad();  // "BMDF", this machine's byte order
  if (b.read<int32_t>() > 1) return bad();
  const int32_t descriptionLength = b.read<int32_t>();
  b.seek(b.at() + static_cast<size_t>(std::max(0, descriptionLength)));
  m.ciPhones = b.read<int32_t>();
  m.phones = b.read<int32_t>();
  m.emitStates = b.read<int32_t>();
  b.read<int32_t>();  // CI senones
  m.senones = b.read<int32_t>();
  b.read<int32_t>();  // transition matrices
  const int32_t sequences = b.read<int32_t>();
  b.read<int32_t>();  // contexts
  const int32_t treeNodes = b.read<int32_t>();
  b.read<int32_t>();  // silence (looked up by name below, as the library does)
  if (!b.ok() || m.ciPhones <= 0 || m.phones < m.ciPhones || m.emitStates <= 0 || m.senones <= 0 ||
      sequences <= 0 || treeNodes < kWordPositions) {
    return bad();
  }
  const size_t namesStart = b.at();
  for (int i = 0; i < m.ciPhones; ++i) {
    const char* name = b.pointer();
    const size_t length = strnlen(name, b.left());
    // No terminator before the end of the data means that the name runs off the file.
    if (length == b.left()) return bad();
    m.ciNames.emplace_back(name, length);
    m.ciIds[m.ciNames.back()] = i;
    b.seek(b.at() + length + 1);
  }
  // The block of names is padded to a multiple of four bytes, counted from its own start: names
  // that take 10 bytes are followed by 2 of padding, as (10 + 3) & ~3 is 12.
  b.seek(namesStart + ((b.at() - namesStart + 3) & ~size_t{3}));
  for (int i = 0; i < treeNodes; ++i) {
    AcousticModel::TreeNode node{};
    node.context = b.read<int16_t>();
    node.children = b.read<int16_t>();
    node.value = b.read<int32_t>();
    m.tree.push_back(node);
  }
  m.filler.assign(static_cast<size_t>(m.ciPhones), false);
  for (int i = 0; i < m.phones; ++i) {
    m.phoneSsid.push_back(b.read<int32_t>());
    m.phoneTmat.push_back(b.read<int32_t>());
    const uint8_t info0 = b.read<uint8_t>();
    const uint8_t base = b.read<uint8_t>();
    b.read<uint8_t>();
    b.read<uint8_t>();
    // The info bytes depend on the kind of phone. For a CI phone the first one is the filler flag;
    // for a triphone the second one is its base phone.
    if (i < m.ciPhones) {
      m.filler[static_cast<size_t>(i)] = info0 != 0;
      m.phoneBase.push_back(i);
    } else {
      m.phoneBase.push_back(base);
    }
  }
  const int32_t sequenceValues = b.read<int32_t>();
  if (!b.ok() || sequenceValues != sequences * m.emitStates) return bad();
  for (int32_t i = 0; i < sequenceValues; ++i) m.senoneSequences.push_back(b.read<uint16_t>());
  if (!b.ok()) return bad();
  // These checks let senonesOf, nearestPhone and the codebook mapping index without testing. Only
  // a negative matrix number is refused here; the upper limit is checked in readTransitions, which
  // knows how many matrices were loaded.
  for (int i = 0; i < m.phones; ++i) {
    if (m.phoneSsid[i] < 0 || m.phoneSsid[i] >= sequences || m.phoneBase[i] >= m.ciPhones ||
        m.phoneTmat[i] < 0) {
      return bad();
    }
  }
  for (uint16_t senone : m.senoneSequences) {
    if (senone >= m.senones) return bad();
  }
  for (const AcousticModel::TreeNode& node : m.tree) {
    // A leaf without a phone (-1) stands for a context the model has none for.
    if (node.children == 0 ? (node.value < -1 || node.value >= m.phones)
                           : (node.value < 0 || node.value + node.children > treeNodes)) {
      return bad();
    }
  }
  // Each senone's codebook is its base phone's (as ptm_mgau.c maps them); the first phone that
  // uses a senone names it.
  m.senoneCodebook.assign(static_cast<size_t>(m.senones), -1);
  // Phones are visited in number order, so the CI phones claim their senones before any triphone
  // does. A senone no phone uses keeps -1, which readGaussianParameters treats as an error when
  // codebooks are per phone.
  for (int i = 0; i < m.phones; ++i) {
    const uint16_t* senones = m.senonesOf(i);
    for (int s = 0; s < m.emitStates; ++s) {
      if (m.senoneCodebook[senones[s]] < 0) m.senoneCodebook[senones[s]] = m.phoneBase[i];
    }
  }
  const auto sil = m.ciIds.find("SIL");
  m.silence = sil == m.ciIds.end() ? -1 : sil->second;
  return std::nullopt;
}

// A Gaussian parameter file (means or variances): counts, then every value.
struct GaussianFile {
  int codebooks = 0;
  int streams = 0;
  int densities = 0;
  std::vector<int> lengths;
  std::vector<float> values;  // [codebook][stream][density][dimension]
  size_t bodyOffset = 0;      // where the counts start
};

std::optional<GaussianFile> readGaussians(const std::string& data) {
  const std::optional<size_t> body = s3Body(data);
  if (!body) return std::nullopt;
  GaussianFile g;
  g.bodyOffset = *body;
  Bytes b(data, *body);
  g.codebooks = b.read<int32_t>();
  g.streams = b.read<int32_t>();
  g.densities = b.read<int32_t>();
  if (!b.ok() || g.codebooks <= 0 || g.streams <= 0 || g.streams > 8 || g.densities <= 0) {
    return std::nullopt;
  }
  int total = 0;
  for (int i = 0; i < g.streams; ++i) {
    g.lengths.push_back(b.read<int32_t>());
    // estimateAdaptedModel builds each adapted mean in a buffer of 256 floats, so raising this
    // limit means enlarging that buffer too.
    if (g.lengths.back() <= 0 || g.lengths.back() > 256) return std::nullopt;
    total += g.lengths.back();
  }
  const int32_t count = b.read<int32_t>();
  // The product is taken in 64 bits so that large counts cannot wrap into a false match. Bytes
  // after the values are accepted here, unlike in meansFileIsWhole, because a model's file may end
  // with a checksum.
  if (!b.ok() ||
      static_cast<int64_t>(count) != static_cast<int64_t>(g.codebooks) * g.densities * total ||
      b.left() < static_cast<size_t>(count) * 4) {
    return std::nullopt;
  }
  g.values.resize(static_cast<size_t>(count));
  std::memcpy(g.values.data(), b.pointer(), g.values.size() * 4);
  return g;
}

// Must run after readMdef, since it needs the number of CI phones and the senone-to-codebook map.
// Means and variances have to agree in every dimension because one running index walks through
// both.
std::optional<Error> readGaussianParameters(AcousticModel& m, const std::string& folder) {
  const auto meansData = readWholeFile(folder + "/means");
  const auto varData = readWholeFile(folder + "/variances");
  if (!meansData || !varData) {
    return adaptationError(2, "the model's means or variances cannot be read");
  }
  const auto means = readGaussians(*meansData);
  const auto vars = readGaussians(*varData);
  if (!means || !vars || means->codebooks != vars->codebooks || means->streams != vars->streams ||
      means->densities != vars->densities || means->lengths != vars->lengths) {
    return adaptationError(2, "the model's means or variances are not readable");
  }
  // Codebook numbers are base phone numbers or all zero; any other count would leave
  // senoneCodebook pointing at the wrong Gaussians.
  if (means->codebooks != m.ciPhones && means->codebooks != 1) {
    return adaptationError(3, "the model's codebooks are neither per phone nor shared");
  }
  m.meansHeader = meansData->substr(0, means->bodyOffset);
  m.codebooks = means->codebooks;
  m.streams = means->streams;
  m.densities = means->densities;
  m.streamLength = means->lengths;
  size_t offset = 0;
  for (int f = 0; f < m.streams; ++f) {
    // The running sum of the lengths: streams of 13, 13 and 13 values start at 0, 13 and 26 in a
    // frame.
    m.streamOffset.push_back(offset);
    offset += static_cast<size_t>(m.streamLength[f]);
  }
  m.featureLength = static_cast<int>(offset);
  if (m.codebooks == 1) std::fill(m.senoneCodebook.begin(), m.senoneCodebook.end(), 0);
  for (int cb : m.senoneCodebook) {
    if (cb < 0) return adaptationError(3, "a senone of the model belongs to no phone");
  }

  m.means.resize(static_cast<size_t>(m.streams));
  m.inverseVar.resize(static_cast<size_t>(m.streams));
  m.variances.resize(static_cast<size_t>(m.streams));
  m.logNorm.resize(static_cast<size_t>(m.streams));
  // Runs through the file's values once. The loops must keep the file's order (codebook, stream,
  // density, dimension), while push_back sorts the values into one array per stream, which gives
  // the layout that gaussian() indexes.
  size_t at = 0;
  for (int cb = 0; cb < m.codebooks; ++cb) {
    for (int f = 0; f < m.streams; ++f) {
      const int len = m.streamLength[f];
      for (int k = 0; k < m.densities; ++k) {
        double logNorm = 0;
        for (int d = 0; d < len; ++d, ++at) {
          // Floored before the inverse and the logarithm are taken, so a variance of 0 becomes
          // 0.0001 with inverse 10000 instead of infinity, and the normalising term matches the
          // variance in use.
          const double var = std::max<double>(vars->values[at], kVarianceFloor);
          m.means[f].push_back(means->values[at]);
          m.variances[f].push_back(static_cast<float>(var));
          m.inverseVar[f].push_back(static_cast<float>(1.0 / var));
          // The part of the log density that does not depend on the frame. With it summed here,
          // gaussianScores has only the weighted distance left to compute per frame.
          logNorm -= 0.5 * std::log(2.0 * M_PI * var);
        }
        m.logNorm[f].push_back(static_cast<float>(logNorm));
      }
    }
  }
  return std::nullopt;
}

// Needs the densities, streams and senones set by the earlier readers, because the dump's rows and
// columns are compared with them.
std::optional<Error> readMixtureWeights(AcousticModel& m, const std::string& folder) {
  const auto data = readWholeFile(folder + "/sendump");
  auto bad = [] {
    return adaptationError(4, "the model's mixture weights (sendump) are not readable");
  };
  if (!data) return bad();
  Bytes b(*data);
  // Title and header strings, each with its length, until a zero length.
  int clusters = 0;
  int bits = 8;
  bool first = true;
  while (true) {
    const int32_t length = b.read<int32_t>();
    if (!b.ok() || length < 0 || static_cast<size_t>(length) > b.left()) return bad();
    if (length == 0) {
      // A zero length ends the list of strings, but as the very first entry it would mean there is
      // no title, so the file is refused.
      if (first) return bad();
      break;
    }
    // The text may end before its stated length, so it is cut at the first zero byte, while the
    // position moves by the full length.
    const std::string line(b.pointer(), strnlen(b.pointer(), static_cast<size_t>(length)));
    b.seek(b.at() + static_cast<size_t>(length));
    if (line.rfind("cluster_count ", 0) == 0) clusters = std::atoi(line.c_str() + 14);
    if (line.rfind("cluster_bits ", 0) == 0) bits = std::atoi(line.c_str() + 13);
    first = false;
  }
  if (clusters != 0 || bits != 8) return bad();  // the clustered 4-bit form is not read here
  int32_t rows = b.read<int32_t>();
  int32_t columns = b.read<int32_t>();
  if (!b.ok() || rows != m.densities || columns != m.senones) return bad();
  const size_t count = static_cast<size_t>(m.streams) * rows * columns;
  // Each weight takes one byte, so the number of weights is also the number of bytes needed.
  if (b.left() < count) return bad();
  const auto* q = reinterpret_cast<const uint8_t*>(b.pointer());
  m.logWeights.resize(count);
  for (int f = 0; f < m.streams; ++f) {
    for (int k = 0; k < rows; ++k) {
      for (int s = 0; s < columns; ++s) {
        // The dump is ordered by stream, density and senone; memory is ordered by senone, stream
        // and density, so that the weights one senone needs for a stream lie side by side. A
        // stored 10 becomes about -1.024, a weight of about 0.36.
        const uint8_t value = q[(static_cast<size_t>(f) * rows + k) * columns + s];
        m.logWeights[(static_cast<size_t>(s) * m.streams + f) * m.densities + k] =
            static_cast<float>(-value * kMixwUnit);
      }
    }
  }
  return std::nullopt;
}

// Expects one column more than rows in each matrix, for the exit, and needs phoneTmat from
// readMdef to check that every phone's matrix exists.
std::optional<Error> readTransitions(AcousticModel& m, const std::string& folder) {
  const auto data = readWholeFile(folder + "/transition_matrices");
  auto bad = [] { return adaptationError(5, "the model's transition matrices are not readable"); };
  if (!data) return bad();
  const auto body = s3Body(*data);
  if (!body) return bad();
  Bytes b(*data, *body);
  const int32_t count = b.read<int32_t>();
  const int32_t from = b.read<int32_t>();
  const int32_t to = b.read<int32_t>();
  const int32_t values = b.read<int32_t>();
  if (!b.ok() || count <= 0 || from != m.emitStates || to != from + 1 ||
      values != count * from * to || b.left() < static_cast<size_t>(values) * 4) {
    return bad();
  }
  for (int32_t t : m.phoneTmat) {
    if (t >= count) return bad();
  }
  std::vector<float> raw(static_cast<size_t>(values));
  std::memcpy(raw.data(), b.pointer(), raw.size() * 4);
  m.logTransitions.resize(raw.size());
  for (size_t row = 0; row < raw.size(); row += static_cast<size_t>(to)) {
    // Normalised and floored where non-zero, as tmat.c does.
    double sum = 0;
    for (int j = 0; j < to; ++j) sum += raw[row + j];
    for (int j = 0; j < to; ++j) {
      double p = sum > 0 ? raw[row + j] / sum : 0;
      if (p > 0 && p < kTransitionFloor) p = kTransitionFloor;
      raw[row + j] = static_cast<float>(p);
    }
    // Raising small entries to the floor makes the row sum to more than one, so it is normalised
    // again. A row of 0.99995 and 0.00005 becomes 0.99995 and 0.0001, which are then divided by
    // 1.00005. Zeros stay zero and become minus infinity, and a row of zeros allows no transition
    // at all.
    sum = 0;
    for (int j = 0; j < to; ++j) sum += raw[row + j];
    for (int j = 0; j < to; ++j) {
      const double p = sum > 0 ? raw[row + j] / sum : 0;
      m.logTransitions[row + j] = p > 0 ? static_cast<float>(std::log(p)) : kNegativeInfinity;
    }
  }
  return std::nullopt;
}

}  // namespace

// The four readers fill one model in this order, each relying on sizes set before it. The first
// error ends the load and the partly filled model is dropped; a caller gets a complete model or an
// error.
Result<std::shared_ptr<const AcousticModel>> readAcousticModel(const std::string& folder) {
  auto model = std::make_shared<AcousticModel>();
  const auto mdef = readWholeFile(folder + "/mdef");
  if (!mdef) return adaptationError(1, "the model definition (mdef) cannot be read");
  if (auto error = readMdef(*model, *mdef)) return *error;
  if (auto error = readGaussianParameters(*model, folder)) return *error;
  if (auto error = readMixtureWeights(*model, folder)) return *error;
  if (auto error = readTransitions(*model, folder)) return *error;
  return std::shared_ptr<const AcousticModel>(std::move(model));
}

// One occupancy for each Gaussian in each stream, and one sum for each component of its mean.
// featureLength is the total of the stream lengths, so the second array holds exactly as many
// values as the model has mean components.
AdaptationStatistics::AdaptationStatistics(const AcousticModel& model)
    : occupancy_(static_cast<size_t>(model.streams) * model.codebooks * model.densities),
      sum_(static_cast<size_t>(model.featureLength) * model.codebooks * model.densities) {}

// Adds counts gathered separately, for example from different utterances. Both sides must come
// from the same model: the loops stop at the shorter array, but equal sizes alone do not show that
// the entries mean the same Gaussians.
void AdaptationStatistics::add(const AdaptationStatistics& other) {
  for (size_t i = 0; i < occupancy_.size() && i < other.occupancy_.size(); ++i)
    occupancy_[i] += other.occupancy_[i];
  for (size_t i = 0; i < sum_.size() && i < other.sum_.size(); ++i) sum_[i] += other.sum_[i];
  speechFrames_ += other.speechFrames_;
  silenceFrames_ += other.silenceFrames_;
}

// The statistics' layout, for the code below.
class AdaptationAccess {
 public:
  // [stream][codebook][density]
  static double& occupancy(AdaptationStatistics& s, const AcousticModel& m, int f, size_t g) {
    return s.occupancy_[static_cast<size_t>(f) * m.codebooks * m.densities + g];
  }
  static double occupancy(const AdaptationStatistics& s, const AcousticModel& m, int f, size_t g) {
    return s.occupancy_[static_cast<size_t>(f) * m.codebooks * m.densities + g];
  }
  // [stream][codebook][density][dimension of the stream]
  static double* sum(AdaptationStatistics& s, const AcousticModel& m, int f, size_t g) {
    // The streams before f hold streamOffset[f] values for each Gaussian. With two streams of 13
    // and 10 Gaussians, stream 1 and Gaussian 2 start at 13 * 10 + 2 * 13 = 156.
    return s.sum_.data() + m.streamOffset[f] * m.codebooks * m.densities +
           g * static_cast<size_t>(m.streamLength[f]);
  }
  static const double* sum(const AdaptationStatistics& s, const AcousticModel& m, int f, size_t g) {
    return s.sum_.data() + m.streamOffset[f] * m.codebooks * m.densities +
           g * static_cast<size_t>(m.streamLength[f]);
  }
  static void countFrame(AdaptationStatistics& s, bool silence) {
    (silence ? s.silenceFrames_ : s.speechFrames_) += 1;
  }
};

namespace {

// The features the decoder computed for an utterance: computed again with its own front end and
// feature module, in the same calls as its batch path (acmod_process_full_raw).
class UtteranceFeatures {
 public:
  // On any failure the object keeps zero frames, and accumulateUtterance tests for that before it
  // asks for a frame. The samples must be those the decoder heard, or the segment times will not
  // fit these features.
  UtteranceFeatures(ps_decoder_t* decoder, const int16_t* samples, size_t count) {
    fe_t* fe = ps_get_fe(decoder);
    feat_t* feat = ps_get_feat(decoder);
    if (fe == nullptr || feat == nullptr) return;
    const int cepLength = fe_get_output_size(fe);
    int32 frames = 0;
    size_t left = count;
    // Without an output buffer this call only reports how many frames the samples will give. It
    // changes the sample count it is handed, which is why left is set again before the real pass.
    if (fe_process_frames(fe, nullptr, &left, nullptr, &frames, nullptr) < 0) return;
    // One row is added for the last, partly filled frame, which fe_end_utt may still write after
    // the full ones.
    mfcc_t** cep = static_cast<mfcc_t**>(ckd_calloc_2d(
        static_cast<size_t>(frames) + 1, static_cast<size_t>(cepLength), sizeof(mfcc_t)));
    fe_start_utt(fe);
    const int16* in = samples;
    left = count;
    int32 made = frames;
    if (fe_process_frames(fe, &in, &left, cep, &made, nullptr) >= 0) {
      int32 tail = 0;
      fe_end_utt(fe, cep[made], &tail);
      made += tail;
      if (made > 0) {
        mfcc_t*** out = feat_array_alloc(feat, made);
        int32 consumed = made;
        // The two TRUE flags mark the start and the end of the utterance: all of it goes through
        // in one call, so the frames at both edges get the context padding they need.
        const int32 n = feat_s2mfc2feat_live(feat, cep, &consumed, TRUE, TRUE, out);
        streams_ = feat_dimension1(feat);
        length_ = 0;
        for (int f = 0; f < streams_; ++f) length_ += feat_dimension2(feat, f);
        // Copies the streams of a frame next to each other into one row, so that streamOffset
        // finds a stream inside it, and so that the values remain after the library's array is
        // freed.
        values_.resize(static_cast<size_t>(n) * length_);
        for (int32 t = 0; t < n; ++t) {
          size_t at = static_cast<size_t>(t) * length_;
          for (int f = 0; f < streams_; ++f) {
            const int len = feat_dimension2(feat, f);
            std::copy(out[t][f], out[t][f] + len, values_.begin() + static_cast<ptrdiff_t>(at));
            at += static_cast<size_t>(len);
          }
        }
        frames_ = n;
        feat_array_free(out);
      }
    }
    ckd_free_2d(cep);
  }

  int frames() const { return frames_; }
  int length() const { return length_; }
  int streams() const { return streams_; }
  const float* frame(int t) const { return values_.data() + static_cast<size_t>(t) * length_; }

 private:
  std::vector<float> values_;
  int frames_ = 0;
  int length_ = 0;
  int streams_ = 0;
};

// Log densities of one codebook's Gaussians for one frame and stream.
void gaussianScores(const AcousticModel& m, int codebook, int f, const float* x, float* out) {
  const int len = m.streamLength[f];
  const float* mean = m.means[f].data() + m.gaussian(codebook, 0) * len;
  const float* inv = m.inverseVar[f].data() + m.gaussian(codebook, 0) * len;
  const float* norm = m.logNorm[f].data() + m.gaussian(codebook, 0);
  // Gives the log of a Gaussian with diagonal covariance: the normalising term minus half the
  // squared distance, each dimension scaled by its inverse variance. A difference of 2 with
  // inverse variance 0.25 adds 1 to the distance and so lowers the score by 0.5.
  for (int k = 0; k < m.densities; ++k) {
    float distance = 0;
    for (int d = 0; d < len; ++d) {
      const float diff = x[d] - mean[d];
      distance += diff * diff * inv[d];
    }
    out[k] = norm[k] - 0.5f * distance;
    mean += len;
    inv += len;
  }
}

// Per frame of a word, the codebooks' Gaussian scores, each computed when first needed.
class FrameScores {
 public:
  // Frame numbers passed to the methods count from the start of the word; first is added when the
  // features are read. The model and the features are held by reference and must outlive this
  // object.
  FrameScores(const AcousticModel& m, const UtteranceFeatures& features, int first, int count)
      : m_(m), features_(features), first_(first), count_(count) {}

  // log p(x_t | senone), and the Gaussian scores it came from.
  float senone(int t, int senone) {
    const std::vector<float>& g = gaussians(t, m_.senoneCodebook[senone]);
    float total = 0;
    for (int f = 0; f < m_.streams; ++f) {
      const float* w =
          m_.logWeights.data() + (static_cast<size_t>(senone) * m_.streams + f) * m_.densities;
      const float* s = g.data() + static_cast<size_t>(f) * m_.densities;
      // Sums the weighted densities in the log domain with the largest term taken out. Scores near
      // -1000 would all become 0 under exp, but relative to the best they stay usable: two equal
      // terms give best + log(2). Terms more than 30 below the best are too small to matter.
      float best = kNegativeInfinity;
      for (int k = 0; k < m_.densities; ++k) best = std::max(best, w[k] + s[k]);
      double sum = 0;
      for (int k = 0; k < m_.densities; ++k) {
        const float v = w[k] + s[k] - best;
        if (v > -30.0f) sum += std::exp(v);
      }
      // Adding logs multiplies the streams' likelihoods, which treats the streams as independent.
      total += best + static_cast<float>(std::log(sum));
    }
    return total;
  }

  const std::vector<float>& gaussians(int t, int codebook) {
    // An empty slot means not computed yet. References returned earlier stay valid while others
    // are added, because std::map does not move its elements.
    auto& slot = cache_[{t, codebook}];
    if (slot.empty()) {
      slot.resize(static_cast<size_t>(m_.streams) * m_.densities);
      const float* x = features_.frame(first_ + t);
      for (int f = 0; f < m_.streams; ++f) {
        gaussianScores(m_, codebook, f, x + m_.streamOffset[f],
                       slot.data() + static_cast<size_t>(f) * m_.densities);
      }
    }
    return slot;
  }

 private:
  const AcousticModel& m_;
  const UtteranceFeatures& features_;
  int first_;
  int count_;
  std::map<std::pair<int, int>, std::vector<float>> cache_;
};

// The states of a phone sequence through `frames` frames by Viterbi alignment: each frame's
// (phone index, state), or empty when no path fits.
std::vector<std::pair<int, int>> alignPhones(const AcousticModel& m, const std::vector<int>& phones,
                                             FrameScores& scores, int frames) {
  const int n = m.emitStates;
  const int states = static_cast<int>(phones.size()) * n;
  if (states == 0 || frames <= 0) return {};
  std::vector<float> previous(static_cast<size_t>(states), kNegativeInfinity);
  std::vector<float> current(static_cast<size_t>(states));
  // For each frame and state, the state of the frame before on the best path, or -1 where the
  // state cannot be reached.
  std::vector<int16_t> back(static_cast<size_t>(frames) * states, -1);
  std::vector<float> emission(static_cast<size_t>(states));
  auto emit = [&](int t, int g) {
    // States are numbered through the whole phone sequence: with 3 states to a phone, state 7 is
    // state 1 of phone 2.
    const int p = g / n;
    return scores.senone(t, m.senonesOf(phones[p])[g % n]);
  };
  // The path has to begin in the first state of the first phone; all other states start at minus
  // infinity.
  previous[0] = emit(0, 0);
  back[0] = 0;
  for (int t = 1; t < frames; ++t) {
    for (int g = 0; g < states; ++g) {
      const int p = g / n;
      const int s = g % n;
      float best = kNegativeInfinity;
      int from = -1;
      // Within the phone: from s' <= s.
      for (int s0 = 0; s0 <= s; ++s0) {
        const float v = previous[p * n + s0] + m.transition(phones[p], s0, s);
        if (v > best) {
          best = v;
          from = p * n + s0;
        }
      }
      // Into the phone's first state from the previous phone's exit.
      if (s == 0 && p > 0) {
        // Leaving a phone uses column n of its matrix, the exit. The next phone is entered only in
        // its first state, so no phone of the sequence can be left out.
        for (int s0 = 0; s0 < n; ++s0) {
          const float v = previous[(p - 1) * n + s0] + m.transition(phones[p - 1], s0, n);
          if (v > best) {
            best = v;
            from = (p - 1) * n + s0;
          }
        }
      }
      // An unreachable state gets no emission score, which also spares computing the Gaussians of
      // a codebook nobody needs in this frame.
      if (from < 0 || best == kNegativeInfinity) {
        current[g] = kNegativeInfinity;
        continue;
      }
      current[g] = best + emit(t, g);
      back[static_cast<size_t>(t) * states + g] = static_cast<int16_t>(from);
    }
    std::swap(previous, current);
  }
  // Out through the last phone's exit.
  const int last = static_cast<int>(phones.size()) - 1;
  float best = kNegativeInfinity;
  int at = -1;
  // The last frame must leave through the final phone's exit, not just stop anywhere. A word with
  // fewer frames than its shortest path has no such end and gives an empty result.
  for (int s0 = 0; s0 < n; ++s0) {
    const float v = previous[last * n + s0] + m.transition(phones[last], s0, n);
    if (v > best) {
      best = v;
      at = last * n + s0;
    }
  }
  if (at < 0 || best == kNegativeInfinity) return {};
  std::vector<std::pair<int, int>> path(static_cast<size_t>(frames));
  for (int t = frames - 1; t >= 0; --t) {
    path[static_cast<size_t>(t)] = {at / n, at % n};
    // The entry for frame t names the state at frame t - 1, so the state of a frame is stored
    // before the step back is taken.
    if (t > 0) at = back[static_cast<size_t>(t) * states + at];
    if (at < 0) return {};
  }
  return path;
}

struct Segment {
  std::string word;
  int start = 0;
  // The last frame of the word, itself included: start 10 and end 14 make 5 frames.
  int end = 0;
  double posterior = 0;
  std::vector<int> ciPhones;  // empty when the dictionary or the model cannot place it
  bool filler = false;
};

std::vector<int> lookUpPhones(const AcousticModel& m, ps_decoder_t* decoder,
                              const std::string& word) {
  char* text = ps_lookup_word(decoder, word.c_str());
  if (text == nullptr) return {};
  std::vector<int> phones;
  std::istringstream in(text);
  // The library hands over this string, and the stream has its own copy by now.
  ckd_free(text);
  for (std::string name; in >> name;) {
    const auto found = m.ciIds.find(name);
    // One phone name unknown to the model empties the whole result, because a word with a gap in
    // its phones could not be aligned.
    if (found == m.ciIds.end()) return {};
    phones.push_back(found->second);
  }
  return phones;
}

}  // namespace

void accumulateUtterance(const AcousticModel& m, ps_decoder_t* decoder, const int16_t* samples,
                         size_t sampleCount, const SpeakerAdaptationOptions& options,
                         AdaptationStatistics& statistics) {
  // Call this when the decoder has finished the utterance and still holds its result. Segments are
  // collected for the whole utterance before any is used, because a word's triphones depend on the
  // words on both sides.
  logmath_t* logmath = ps_get_logmath(decoder);
  std::vector<Segment> segments;
  for (ps_seg_t* seg = ps_seg_iter(decoder); seg != nullptr; seg = ps_seg_next(seg)) {
    Segment s;
    s.word = ps_seg_word(seg);
    ps_seg_frames(seg, &s.start, &s.end);
    int32 ascr = 0, lscr = 0, lback = 0;
    // The library returns the posterior as a log in its own base; it is turned into a plain
    // probability to be compared with minWordPosterior.
    s.posterior = logmath_exp(logmath, ps_seg_prob(seg, &ascr, &lscr, &lback));
    s.ciPhones = lookUpPhones(m, decoder, s.word);
    // The test for an empty list is needed because all_of is true for one, which would make every
    // word that cannot be placed a filler.
    s.filler = !s.ciPhones.empty() && std::all_of(s.ciPhones.begin(), s.ciPhones.end(), [&](int p) {
      return m.filler[static_cast<size_t>(p)];
    });
    segments.push_back(std::move(s));
  }
  if (segments.empty()) return;

  const UtteranceFeatures features(decoder, samples, sampleCount);
  // Features of another shape than the model's would be read at wrong offsets, so the utterance
  // then adds nothing.
  if (features.frames() == 0 || features.length() != m.featureLength ||
      features.streams() != m.streams) {
    return;
  }

  std::vector<float> posteriors(static_cast<size_t>(m.densities));
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& seg = segments[i];
    if (seg.ciPhones.empty() || seg.posterior < options.minWordPosterior) continue;
    if (seg.start < 0 || seg.end >= features.frames() || seg.end < seg.start) continue;
    // Triphones with the neighbouring words' phones as context (silence at the edges), as the
    // decoder's cross-word search uses them; fillers are context-independent.
    std::vector<int> phones;
    if (seg.filler) {
      phones = seg.ciPhones;
    } else {
      // A neighbour serves as context only if it is a real word with known phones. A filler, an
      // unplaced word or the edge of the utterance counts as silence.
      const int before = i > 0 && !segments[i - 1].ciPhones.empty() && !segments[i - 1].filler
                             ? segments[i - 1].ciPhones.back()
                             : m.silence;
      const int after =
          i + 1 < segments.size() && !segments[i + 1].ciPhones.empty() && !segments[i + 1].filler
              ? segments[i + 1].ciPhones.front()
              : m.silence;
      // Without a silence phone the context is -1, and phoneId would use that as an index.
      if (before < 0 || after < 0) continue;
      const size_t count = seg.ciPhones.size();
      for (size_t j = 0; j < count; ++j) {
        const int left = j == 0 ? before : seg.ciPhones[j - 1];
        const int right = j + 1 == count ? after : seg.ciPhones[j + 1];
        // Tested in this order because a single phone is both first and last. K AE T gives begin,
        // internal, end.
        const int position = count == 1       ? kSingle
                             : j == 0         ? kBegin
                             : j + 1 == count ? kEnd
                                              : kInternal;
        phones.push_back(m.nearestPhone(seg.ciPhones[j], left, right, position));
      }
    }
    const int frames = seg.end - seg.start + 1;
    FrameScores scores(m, features, seg.start, frames);
    const auto path = alignPhones(m, phones, scores, frames);
    // No path means the word is left out as a whole, before any of its frames is counted.
    if (path.empty()) continue;
    for (int t = 0; t < frames; ++t) {
      const int phone = phones[static_cast<size_t>(path[static_cast<size_t>(t)].first)];
      const int senone = m.senonesOf(phone)[path[static_cast<size_t>(t)].second];
      const int codebook = m.senoneCodebook[senone];
      const bool silence = m.filler[static_cast<size_t>(m.phoneBase[phone])];
      // Decided by the aligned phone's base phone, not by the word. Only the speech count is held
      // against minSpeechSeconds later.
      AdaptationAccess::countFrame(statistics, silence);
      const std::vector<float>& g = scores.gaussians(t, codebook);
      const float* x = features.frame(seg.start + t);
      for (int f = 0; f < m.streams; ++f) {
        const float* w =
            m.logWeights.data() + (static_cast<size_t>(senone) * m.streams + f) * m.densities;
        const float* s = g.data() + static_cast<size_t>(f) * m.densities;
        // Splits the frame among the densities of the aligned senone, for each stream separately.
        // Relative scores of 0 and -1.1 become 1 and about 0.33, so the shares are about 0.75 and
        // 0.25. The best density contributes exp(0) = 1, which keeps the total above zero.
        float best = kNegativeInfinity;
        for (int k = 0; k < m.densities; ++k) best = std::max(best, w[k] + s[k]);
        double total = 0;
        for (int k = 0; k < m.densities; ++k) {
          const float v = w[k] + s[k] - best;
          posteriors[k] = v > -20.0f ? std::exp(v) : 0.0f;
          total += posteriors[k];
        }
        const int len = m.streamLength[f];
        const float* xf = x + m.streamOffset[f];
        for (int k = 0; k < m.densities; ++k) {
          const double gamma = posteriors[k] / total;
          // Tiny shares are skipped for occupancy and sum alike, so the sum divided by the
          // occupancy remains a weighted mean of the frames counted.
          if (gamma < 1e-4) continue;
          const size_t gi = m.gaussian(codebook, k);
          AdaptationAccess::occupancy(statistics, m, f, gi) += gamma;
          double* sum = AdaptationAccess::sum(statistics, m, f, gi);
          for (int d = 0; d < len; ++d) sum[d] += gamma * xf[d];
        }
      }
    }
  }
}

namespace {

// Solves the symmetric positive definite system a x = b in place (Cholesky); false if it is not.
bool solveSymmetric(std::vector<double>& a, std::vector<double>& b, int n) {
  // Only the lower triangle of a is read, and it is overwritten with the factor L. The matrix 4 2
  // / 2 3 gives 2 in the first row and 1 and sqrt(2) in the second.
  for (int j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    // Written as a negation so that a NaN fails too. A pivot near zero means that the data do not
    // determine the solution.
    if (!(d > 1e-12)) return false;
    d = std::sqrt(d);
    a[j * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      double v = a[i * n + j];
      for (int k = 0; k < j; ++k) v -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = v / d;
    }
  }
  // Solves with L from the top down, then with its transpose from the bottom up; b first holds the
  // intermediate result and then the solution.
  for (int i = 0; i < n; ++i) {
    double v = b[i];
    for (int k = 0; k < i; ++k) v -= a[i * n + k] * b[k];
    b[i] = v / a[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double v = b[i];
    for (int k = i + 1; k < n; ++k) v -= a[k * n + i] * b[k];
    b[i] = v / a[i * n + i];
  }
  return true;
}

// One transform per stream: rows [b_i, A_i1 .. A_in].
struct Transform {
  std::vector<std::vector<double>> rows;  // [stream][i * (len + 1) + j]
  // The soft frame count behind the transform, taken from stream 0.
  double frames = 0;
};

// Phone classes for regression: 0 vowels, 1 sonorant consonants, 2 other consonants, 3 silence and
// noise.
int phoneClass(const AcousticModel& m, int ci) {
  static const char* const vowels[] = {"AA", "AE", "AH", "AO", "AW", "AY", "EH", "ER",
                                       "EY", "IH", "IY", "OW", "OY", "UH", "UW"};
  static const char* const sonorants[] = {"L", "R", "W", "Y", "M", "N", "NG"};
  // Fillers are sorted out first, whatever their names. The names are compared exactly, so a phone
  // found in neither list counts as another consonant.
  if (m.filler[static_cast<size_t>(ci)]) return 3;
  const std::string& name = m.ciNames[static_cast<size_t>(ci)];
  for (const char* v : vowels)
    if (name == v) return 0;
  for (const char* s : sonorants)
    if (name == s) return 1;
  return 2;
}

// The class of a codebook for `classes` regression classes.
int codebookClass(const AcousticModel& m, int codebook, int classes) {
  // A shared codebook belongs to no single phone, so it cannot be used as a phone number and
  // everything falls into class 0.
  if (m.codebooks == 1) return 0;
  const int c = phoneClass(m, codebook);
  switch (classes) {
    case 2:
      return c == 3 ? 1 : 0;
    case 3:
      // With three classes vowels and sonorants share class 0, other consonants are 1 and silence
      // is 2.
      return c == 3 ? 2 : c == 2 ? 1 : 0;
    case 4:
      return c;
    // Any other number of classes puts all codebooks in class 0, so the remaining classes have no
    // members.
    default:
      return 0;
  }
}

std::optional<Transform> estimateTransform(const AcousticModel& m, const AdaptationStatistics& s,
                                           const std::vector<bool>& useCodebook,
                                           double priorFrames) {
  Transform transform;
  transform.rows.resize(static_cast<size_t>(m.streams));
  double frames = 0;
  for (int cb = 0; cb < m.codebooks; ++cb) {
    if (!useCodebook[static_cast<size_t>(cb)]) continue;
    // Stream 0 is enough for the count, because the shares of a frame add up to about one in each
    // stream.
    for (int k = 0; k < m.densities; ++k)
      frames += AdaptationAccess::occupancy(s, m, 0, m.gaussian(cb, k));
  }
  transform.frames = frames;
  // Without frames there is nothing to estimate, and the prior below divides by this number. A
  // class without members ends here.
  if (frames <= 0) return std::nullopt;
  for (int f = 0; f < m.streams; ++f) {
    const int len = m.streamLength[f];
    const int n = len + 1;
    // With diagonal covariances each output dimension is a least-squares problem of its own: its
    // row of the transform is the solution w of G w = k, where the Gaussians count by occupancy
    // over variance.
    for (int i = 0; i < len; ++i) {
      std::vector<double> g(static_cast<size_t>(n) * n, 0.0);
      std::vector<double> k(static_cast<size_t>(n), 0.0);
      std::vector<double> xi(static_cast<size_t>(n));
      for (int cb = 0; cb < m.codebooks; ++cb) {
        if (!useCodebook[static_cast<size_t>(cb)]) continue;
        for (int d = 0; d < m.densities; ++d) {
          const size_t gi = m.gaussian(cb, d);
          const double occ = AdaptationAccess::occupancy(s, m, f, gi);
          if (occ <= 0) continue;
          const float* mean = m.means[f].data() + gi * len;
          const double inv = m.inverseVar[f][gi * len + i];
          // The leading 1 makes the first coefficient of the row the offset b, and the others the
          // row of A.
          xi[0] = 1.0;
          for (int j = 0; j < len; ++j) xi[j + 1] = mean[j];
          const double weight = occ * inv;
          const double first = AdaptationAccess::sum(s, m, f, gi)[i] * inv;
          for (int a = 0; a < n; ++a) {
            k[a] += first * xi[a];
            // Only the lower triangle is summed. It is mirrored afterwards because the prior needs
            // a full column of G.
            for (int b = 0; b <= a; ++b) g[a * n + b] += weight * xi[a] * xi[b];
          }
        }
      }
      for (int a = 0; a < n; ++a)
        for (int b = a + 1; b < n; ++b) g[a * n + b] = g[b * n + a];
      // The identity row (no change) as prior evidence: G' = G (1 + r), k' = k + r G w0.
      const double r = priorFrames / frames;
      // Column i + 1 of G is G times the identity row. It is read before G is scaled, as the
      // formula uses the unscaled matrix. The result is (w + r w0) / (1 + r), with w the row the
      // data alone would give: when priorFrames equals the frames seen, r is 1 and the transform
      // lies halfway between that row and no change.
      for (int a = 0; a < n; ++a) k[a] += r * g[a * n + (i + 1)];
      for (double& v : g) v *= 1.0 + r;
      // One dimension without a solution drops the whole transform, so a caller never gets one
      // with missing rows.
      if (!solveSymmetric(g, k, n)) return std::nullopt;
      for (double v : k) {
        if (!std::isfinite(v)) return std::nullopt;
      }
      // Rows are appended in the order of i, which gives the layout that applyTransform and
      // mllrText index.
      transform.rows[f].insert(transform.rows[f].end(), k.begin(), k.end());
    }
  }
  return transform;
}

// mean' = A mean + b for one Gaussian of stream f.
void applyTransform(const Transform& t, int f, int len, const float* mean, float* out) {
  const std::vector<double>& rows = t.rows[static_cast<size_t>(f)];
  for (int i = 0; i < len; ++i) {
    const double* row = rows.data() + static_cast<size_t>(i) * (len + 1);
    // Every output value needs the whole input mean, so out must not be the same memory as mean.
    double v = row[0];
    for (int j = 0; j < len; ++j) v += row[j + 1] * mean[j];
    out[i] = static_cast<float>(v);
  }
}

std::string mllrText(const AcousticModel& m, const Transform& t) {
  std::ostringstream out;
  // Nine significant digits are enough to bring a float back unchanged from text.
  out.precision(9);
  // The text holds one transform class and the number of streams, then for each stream its length,
  // the rows of A, the offsets b and a line of variance factors.
  out << "1\n" << m.streams << "\n";
  for (int f = 0; f < m.streams; ++f) {
    const int len = m.streamLength[f];
    out << len << "\n";
    const std::vector<double>& rows = t.rows[static_cast<size_t>(f)];
    for (int i = 0; i < len; ++i) {
      for (int j = 0; j < len; ++j) out << rows[static_cast<size_t>(i) * (len + 1) + j + 1] << ' ';
      out << "\n";
    }
    for (int i = 0; i < len; ++i) out << rows[static_cast<size_t>(i) * (len + 1)] << ' ';
    out << "\n";
    // Factors of 1 leave the variances as they are, since only means are adapted.
    for (int i = 0; i < len; ++i) out << "1 ";
    out << "\n";
  }
  return out.str();
}

template <typename T>
void appendValue(std::string& out, T value) {
  char bytes[sizeof(T)];
  // Copies the value in this machine's byte order, which s3Body has already required of the means
  // file whose header is reused.
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

}  // namespace

Result<AdaptedModel> estimateAdaptedModel(const AcousticModel& m, const AdaptationStatistics& s,
                                          const SpeakerAdaptationOptions& options) {
  // Counts 100 frames to the second, so 4500 frames of aligned speech are 45 s. Silence frames do
  // not help to reach the minimum.
  const double speechSeconds = s.speechFrames() / 100.0;
  if (speechSeconds < options.minSpeechSeconds) {
    char text[160];
    std::snprintf(text, sizeof text, "too little confident speech (%.0f s; %.0f s needed)",
                  speechSeconds, options.minSpeechSeconds);
    return adaptationError(10, text);
  }
  // The global transform: speech codebooks (and silence if asked).
  std::vector<bool> global(static_cast<size_t>(m.codebooks));
  for (int cb = 0; cb < m.codebooks; ++cb) {
    // filler is indexed by phone, so it can be asked about a codebook only when there is one for
    // each phone; a shared codebook is always used.
    global[static_cast<size_t>(cb)] =
        m.codebooks == 1 || options.includeSilence || !m.filler[static_cast<size_t>(cb)];
  }
  const std::optional<Transform> globalTransform =
      estimateTransform(m, s, global, options.priorFrames);
  if (!globalTransform) return adaptationError(11, "the transform could not be estimated");

  AdaptedModel adapted;
  char text[200];
  // One global transform is returned as text and no means file is built. Classes or MAP change the
  // means in ways a single transform cannot express, so they take the longer way below.
  if (options.regressionClasses <= 1 && options.mapTau <= 0) {
    adapted.mllrText = mllrText(m, *globalTransform);
    std::snprintf(text, sizeof text, "global MLLR from %.0f frames", globalTransform->frames);
    adapted.description = text;
    return adapted;
  }

  // Class transforms (where a class has enough frames) and MAP: a means file of its own.
  std::vector<const Transform*> perCodebook(static_cast<size_t>(m.codebooks), &*globalTransform);
  std::vector<Transform> classTransforms;
  // perCodebook points into this vector, so it must not reallocate while it grows. Four places
  // suffice, because codebookClass yields at most four different classes and a class without
  // members gives no transform.
  classTransforms.reserve(4);
  int used = 0;
  if (options.regressionClasses > 1) {
    for (int c = 0; c < options.regressionClasses; ++c) {
      std::vector<bool> member(static_cast<size_t>(m.codebooks));
      for (int cb = 0; cb < m.codebooks; ++cb)
        member[static_cast<size_t>(cb)] = codebookClass(m, cb, options.regressionClasses) == c;
      std::optional<Transform> t = estimateTransform(m, s, member, options.priorFrames);
      // A class that fails or has too few frames leaves its codebooks on the global transform.
      if (!t || t->frames < options.minClassFrames) continue;
      classTransforms.push_back(std::move(*t));
      ++used;
      for (int cb = 0; cb < m.codebooks; ++cb) {
        if (member[static_cast<size_t>(cb)]) {
          perCodebook[static_cast<size_t>(cb)] = &classTransforms.back();
        }
      }
    }
  }
  std::string body;
  std::vector<float> values;
  // The values are produced in the order of the means file: codebook, stream, density, dimension.
  for (int cb = 0; cb < m.codebooks; ++cb) {
    for (int f = 0; f < m.streams; ++f) {
      const int len = m.streamLength[f];
      for (int k = 0; k < m.densities; ++k) {
        const size_t gi = m.gaussian(cb, k);
        float mean[256];
        applyTransform(*perCodebook[static_cast<size_t>(cb)], f, len, m.means[f].data() + gi * len,
                       mean);
        if (options.mapTau > 0) {
          const double occ = AdaptationAccess::occupancy(s, m, f, gi);
          const double* sum = AdaptationAccess::sum(s, m, f, gi);
          for (int d = 0; d < len; ++d) {
            // Weighs the transformed mean as mapTau frames against the frames really seen. With
            // mapTau 10, mean 1.0, occupancy 30 and sum 60, the result is (10 + 60) / 40 = 1.75. A
            // Gaussian without frames keeps its transformed mean.
            mean[d] =
                static_cast<float>((options.mapTau * mean[d] + sum[d]) / (options.mapTau + occ));
          }
        }
        values.insert(values.end(), mean, mean + len);
      }
    }
  }
  // The means file's own header (without its checksum, which the copy would not match) and the
  // values in its layout.
  std::string header = m.meansHeader;
  const size_t checksum = header.find("chksum0");
  if (checksum != std::string::npos) {
    const size_t lineEnd = header.find('\n', checksum);
    header.erase(checksum, lineEnd - checksum + 1);
  }
  adapted.meansFile = header;
  // Counts, stream lengths and the number of values follow in the order readGaussians reads them.
  // Nothing is appended after the values, as meansFileIsWhole demands.
  appendValue<int32_t>(adapted.meansFile, m.codebooks);
  appendValue<int32_t>(adapted.meansFile, m.streams);
  appendValue<int32_t>(adapted.meansFile, m.densities);
  for (int len : m.streamLength) appendValue<int32_t>(adapted.meansFile, len);
  appendValue<int32_t>(adapted.meansFile, static_cast<int32_t>(values.size()));
  adapted.meansFile.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  std::snprintf(text, sizeof text, "MLLR with %d class transforms%s from %.0f frames", used,
                options.mapTau > 0 ? " and MAP" : "", globalTransform->frames);
  adapted.description = text;
  return adapted;
}

}  // namespace norvane::speech
