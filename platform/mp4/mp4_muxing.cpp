/*
 * Serializes MPEG-4 boxes into byte vectors through one nesting writer, which fills in a box's
 * size when the box is closed. A fragmented file is fragmentedFileHeader, then appendFragment for
 * each batch of samples, then appendFragmentIndex; a plain one is plainFileStart, the media bytes,
 * then plainMovieBox once the samples' places are known. Both kinds share the movie box code,
 * which differs by whether it is asked to report its duration fields. Reported positions are
 * indexes into the output vector, so they are file offsets only where that vector is written at
 * the start of the file.
 */
#include "platform/mp4/mp4_muxing.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace norvane {
namespace {

// Sample flags: a sync sample depends on no other; any other one does and is not a sync sample.
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kNonSyncSampleFlags = 0x01010000;

// Appends to a vector it does not own, which must outlive it and may already hold bytes. `open_`
// is a stack of the start positions of unfinished boxes: a begin needs its own end, innermost
// first, or sizes land in the wrong boxes.
class BoxWriter {
 public:
  explicit BoxWriter(std::vector<uint8_t>& out) : out_(out) {}

  void begin(const char* type) {
    open_.push_back(out_.size());
    u32(0);
    fourcc(type);
  }
  void beginFull(const char* type, uint8_t version, uint32_t flags) {
    begin(type);
    u8(version);
    u24(flags);
  }
  void end() {
    // The size counts from the box's first byte, its 8-byte header included: an mfhd with version,
    // flags and a sequence number comes to 8 + 4 + 4 = 16.
    const size_t at = open_.back();
    open_.pop_back();
    patch32(at, static_cast<uint32_t>(out_.size() - at));
  }
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u24(uint32_t v) {
    u8(static_cast<uint8_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void fourcc(const char* type) { out_.insert(out_.end(), type, type + 4); }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  void bytes(const std::vector<uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void bytes(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }
  size_t size() const { return out_.size(); }
  // Overwrites four bytes that were already appended, for values known only later, such as sizes
  // and data offsets. The vector does not grow.
  void patch32(size_t at, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8)
      out_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  }

 private:
  std::vector<uint8_t>& out_;
  std::vector<size_t> open_;
};

bool isVideo(const Mp4TrackFormat& track) {
  return track.codec == Mp4TrackFormat::Codec::kH264;
}

void unityMatrix(BoxWriter& w) {
  // The matrix is 16.16 fixed point except for its last column, which is 2.30, so 0x00010000 and
  // 0x40000000 both mean 1.0.
  for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) w.u32(v);
}

void fileType(BoxWriter& w, FileType type, bool fragmented) {
  w.begin("ftyp");
  // The Apple type is tested first, so an M4A file gets the same brands whether it is fragmented
  // or plain.
  if (type == FileType::kAppleM4A) {
    w.fourcc("M4A ");
    w.u32(0x200);
    for (const char* brand : {"M4A ", "iso6", "iso5"}) w.fourcc(brand);
  } else if (fragmented) {
    w.fourcc("iso5");
    w.u32(0x200);
    for (const char* brand : {"iso5", "iso6", "mp41"}) w.fourcc(brand);
  } else {
    w.fourcc("isom");
    w.u32(0x200);
    for (const char* brand : {"isom", "iso2", "avc1", "mp41"}) w.fourcc(brand);
  }
  w.end();
}

// mvhd, tkhd and mdhd: version 1 (64-bit times and duration) when `wide`, 0 otherwise. Their
// creation and modification times stay zero. Each returns where its duration field is.
void times(BoxWriter& w, bool wide) {
  w.zeros(wide ? 16 : 8);
}

size_t duration(BoxWriter& w, bool wide, uint64_t value) {
  // The position is taken before the value goes out, so it points at the field's first byte. A
  // narrow field keeps the low 32 bits; movie() chooses `wide` so that nothing is lost.
  const size_t at = w.size();
  if (wide) {
    w.u64(value);
  } else {
    w.u32(static_cast<uint32_t>(value));
  }
  return at;
}

size_t movieHeader(BoxWriter& w, uint32_t timescale, uint64_t length, bool wide) {
  w.beginFull("mvhd", wide ? 1 : 0, 0);
  times(w, wide);
  w.u32(timescale);
  const size_t field = duration(w, wide, length);
  w.u32(0x00010000);  // rate 1.0
  w.u16(0x0100);      // volume 1.0
  w.zeros(10);
  unityMatrix(w);
  w.zeros(24);
  w.u32(kMp4TrackId + 1);  // next track id
  w.end();
  return field;
}

size_t trackHeader(BoxWriter& w, const Mp4TrackFormat& track, uint64_t length, bool wide) {
  w.beginFull("tkhd", wide ? 1 : 0, 0x3);  // enabled, in the movie
  times(w, wide);
  w.u32(kMp4TrackId);
  w.u32(0);
  const size_t field = duration(w, wide, length);
  w.zeros(8);
  w.u16(0);                            // layer
  w.u16(isVideo(track) ? 0 : 1);       // alternate group
  w.u16(isVideo(track) ? 0 : 0x0100);  // volume
  w.u16(0);
  unityMatrix(w);
  // Sizes are 16.16 fixed point: a width of 1920 becomes 0x07800000. The value is widened first so
  // that the shift is done in unsigned 32 bits.
  w.u32(isVideo(track) ? uint32_t{track.width} << 16 : 0);
  w.u32(isVideo(track) ? uint32_t{track.height} << 16 : 0);
  w.end();
  return field;
}

size_t mediaHeader(BoxWriter& w, uint32_t timescale, uint64_t length, bool wide) {
  w.beginFull("mdhd", wide ? 1 : 0, 0);
  times(w, wide);
  w.u32(timescale);
  const size_t field = duration(w, wide, length);
  // Three letters of 5 bits, each less 0x60: u, n and d are 21, 14 and 4, and (21 << 10) + (14 <<
  // 5) + 4 is 0x55c4.
  w.u16(0x55c4);  // language "und"
  w.u16(0);
  w.end();
  return field;
}

void handler(BoxWriter& w, const Mp4TrackFormat& track) {
  w.beginFull("hdlr", 0, 0);
  w.u32(0);
  w.fourcc(isVideo(track) ? "vide" : "soun");
  w.zeros(12);
  const char* name = isVideo(track) ? "VideoHandler" : "SoundHandler";
  // One byte more than the length, so that the name's terminating zero is written too.
  w.bytes(reinterpret_cast<const uint8_t*>(name), std::strlen(name) + 1);
  w.end();
}

// An MPEG-4 descriptor's tag and length (always in four bytes, as common writers do).
void descriptor(BoxWriter& w, uint8_t tag, uint32_t length) {
  w.u8(tag);
  // Seven bits go in each byte, and the high bit says that another follows. A length of 300 gives
  // 0x80 0x80 0x82 0x2c. The fixed width lets a caller count 5 bytes for a nested descriptor's
  // head whatever its length.
  w.u8(static_cast<uint8_t>(0x80 | ((length >> 21) & 0x7f)));
  w.u8(static_cast<uint8_t>(0x80 | ((length >> 14) & 0x7f)));
  w.u8(static_cast<uint8_t>(0x80 | ((length >> 7) & 0x7f)));
  w.u8(static_cast<uint8_t>(length & 0x7f));
}

void sampleEntry(BoxWriter& w, const Mp4TrackFormat& track) {
  if (isVideo(track)) {
    w.begin("avc1");
    w.zeros(6);
    w.u16(1);  // data reference index
    w.zeros(16);
    w.u16(track.width);
    w.u16(track.height);
    w.u32(0x00480000);  // 72 dpi
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1);  // frame count
    w.zeros(32);
    w.u16(0x0018);  // depth
    w.u16(0xffff);
    // The decoder configuration record: profile, its compatibility and level from the SPS,
    // NAL lengths in 4 bytes, one SPS and one PPS.
    w.begin("avcC");
    w.u8(1);
    // Byte 0 of the SPS is its NAL header, so these three values are bytes 1 to 3. The SPS must
    // therefore come without a start code or length prefix. One that is too short gives zeros
    // instead of a read past its end.
    w.u8(track.sps.size() > 1 ? track.sps[1] : 0);
    w.u8(track.sps.size() > 2 ? track.sps[2] : 0);
    w.u8(track.sps.size() > 3 ? track.sps[3] : 0);
    // Six reserved one bits, then the NAL length size less one (3); the next byte is three
    // reserved one bits and the SPS count, 1.
    w.u8(0xff);
    w.u8(0xe1);
    w.u16(static_cast<uint16_t>(track.sps.size()));
    w.bytes(track.sps);
    w.u8(1);
    w.u16(static_cast<uint16_t>(track.pps.size()));
    w.bytes(track.pps);
    const uint8_t profile = track.sps.size() > 1 ? track.sps[1] : 0;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
      // The High profiles' extension: the encoder writes 4:2:0 at 8 bits, no SPS extension.
      w.u8(0xfc | 1);
      w.u8(0xf8 | 0);
      w.u8(0xf8 | 0);
      w.u8(0);
    }
    w.end();
    if (track.colour) {
      w.begin("colr");
      w.fourcc("nclx");
      w.u16(track.colour->primaries);
      w.u16(track.colour->transfer);
      w.u16(track.colour->matrix);
      w.u8(track.colour->fullRange ? 0x80 : 0);
      w.end();
    }
    if (track.averageBitRate || track.maxBitRate || track.bufferSizeBytes) {
      w.begin("btrt");
      w.u32(track.bufferSizeBytes);
      // The maximum is raised to the average when it is unset or lower: 0 and 128000 give 128000.
      w.u32(std::max(track.maxBitRate, track.averageBitRate));
      w.u32(track.averageBitRate);
      w.end();
    }
    w.end();
    return;
  }
  w.begin("mp4a");
  w.zeros(6);
  w.u16(1);  // data reference index
  w.zeros(8);
  w.u16(track.channels);
  w.u16(16);  // sample size
  w.u32(0);
  // The rate is 16.16 fixed point: 48000 becomes 0xbb800000.
  w.u32(track.sampleRate << 16);
  w.beginFull("esds", 0, 0);
  const auto config = static_cast<uint32_t>(track.audioSpecificConfig.size());
  // Lengths must be known before the nested parts are written, so they are summed here. 3 is the
  // id and flags, 13 the decoder fields, and 5 a nested descriptor's tag and length. A 2-byte
  // config gives 34 here and 20 for the decoder configuration.
  descriptor(w, 0x03, 3 + (5 + 13 + 5 + config) + (5 + 1));  // ES descriptor
  w.u16(static_cast<uint16_t>(kMp4TrackId));
  w.u8(0);
  descriptor(w, 0x04, 13 + 5 + config);  // decoder configuration
  w.u8(0x40);                            // MPEG-4 audio
  w.u8(0x15);                            // audio stream
  w.u24(track.bufferSizeBytes);
  w.u32(std::max(track.maxBitRate, track.averageBitRate));
  w.u32(track.averageBitRate);
  descriptor(w, 0x05, config);  // the AudioSpecificConfig
  w.bytes(track.audioSpecificConfig);
  descriptor(w, 0x06, 1);  // sync layer: predefined for MP4 files
  w.u8(0x02);
  w.end();
  w.end();
}

struct SampleTables {
  const std::vector<Mp4PlacedSample>* samples = nullptr;  // none: a fragmented file's
};

void sampleTables(BoxWriter& w, const Mp4TrackFormat& track, const SampleTables& tables) {
  static const std::vector<Mp4PlacedSample> kNone;
  const std::vector<Mp4PlacedSample>& samples = tables.samples ? *tables.samples : kNone;
  w.begin("stbl");
  w.beginFull("stsd", 0, 0);
  w.u32(1);
  sampleEntry(w, track);
  w.end();

  // Decoding times: runs of equal durations.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  // Durations 3000, 3000, 6000 become (2, 3000) and (1, 6000). Only neighbours are merged, because
  // the table is read in sample order.
  for (const Mp4PlacedSample& s : samples) {
    if (!runs.empty() && runs.back().second == s.duration) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, s.duration);
    }
  }
  w.beginFull("stts", 0, 0);
  w.u32(static_cast<uint32_t>(runs.size()));
  for (auto [count, duration] : runs) {
    w.u32(count);
    w.u32(duration);
  }
  w.end();

  const bool allSync =
      std::all_of(samples.begin(), samples.end(), [](const Mp4PlacedSample& s) { return s.sync; });
  // A missing stss means that all samples are sync samples, so sound needs none. An empty list
  // counts as all sync too, which leaves the table out of a fragmented file's header.
  if (!allSync) {
    std::vector<uint32_t> sync;
    for (size_t i = 0; i < samples.size(); ++i) {
      // Sample numbers start at 1: key frames at indexes 0 and 3 are written as 1 and 4.
      if (samples[i].sync) sync.push_back(static_cast<uint32_t>(i + 1));
    }
    w.beginFull("stss", 0, 0);
    w.u32(static_cast<uint32_t>(sync.size()));
    for (uint32_t n : sync) w.u32(n);
    w.end();
  }

  // One sample per chunk: every sample's offset is its chunk's.
  w.beginFull("stsc", 0, 0);
  if (samples.empty()) {
    w.u32(0);
  } else {
    // One entry holds for its first chunk and those after it, so it covers the whole file.
    w.u32(1);
    w.u32(1);  // first chunk
    w.u32(1);  // samples per chunk
    w.u32(1);  // sample description
  }
  w.end();

  w.beginFull("stsz", 0, 0);
  w.u32(0);
  w.u32(static_cast<uint32_t>(samples.size()));
  for (const Mp4PlacedSample& s : samples) w.u32(s.size);
  w.end();

  // Looking at the last sample is enough only when samples are in file order, with the largest
  // offset at the end. The choice holds for the whole table, as entries of one box share a width.
  const bool wideOffsets = !samples.empty() && samples.back().offset > UINT32_MAX;
  w.beginFull(wideOffsets ? "co64" : "stco", 0, 0);
  w.u32(static_cast<uint32_t>(samples.size()));
  for (const Mp4PlacedSample& s : samples) {
    if (wideOffsets) {
      w.u64(s.offset);
    } else {
      w.u32(static_cast<uint32_t>(s.offset));
    }
  }
  w.end();
  w.end();
}

// The movie box. A fragmented file's (`fields` given) has 64-bit durations and a movie extends
// box with an mehd, and says in `fields` where the durations are, to be filled in later.
void movie(BoxWriter& w, const Mp4TrackFormat& track, uint64_t length, const SampleTables& tables,
           HeaderDurations* fields) {
  // Fields to be filled in later must be wide from the start: widening one afterwards would move
  // everything behind it. Otherwise 64 bits are used only for a length above 4294967295.
  const bool wide = fields || length > UINT32_MAX;
  w.begin("moov");
  // Movie and track share one timescale, so the same `length` goes into the movie, track and media
  // headers without conversion.
  const size_t mvhd = movieHeader(w, track.timescale, length, wide);
  w.begin("trak");
  const size_t tkhd = trackHeader(w, track, length, wide);
  w.begin("mdia");
  const size_t mdhd = mediaHeader(w, track.timescale, length, wide);
  handler(w, track);
  w.begin("minf");
  if (isVideo(track)) {
    w.beginFull("vmhd", 0, 1);
    w.zeros(8);
    w.end();
  } else {
    w.beginFull("smhd", 0, 0);
    w.zeros(4);
    w.end();
  }
  w.begin("dinf");
  w.beginFull("dref", 0, 0);
  w.u32(1);
  w.beginFull("url ", 0, 1);  // the media is in this file
  w.end();
  w.end();
  w.end();
  sampleTables(w, track, tables);
  w.end();  // minf
  w.end();  // mdia
  w.end();  // trak
  if (fields) {
    w.begin("mvex");
    w.beginFull("mehd", 1, 0);
    const size_t mehd = duration(w, true, length);
    w.end();
    w.beginFull("trex", 0, 0);
    w.u32(kMp4TrackId);
    w.u32(1);  // sample description
    // Default duration, size and flags are zero here because appendFragment gives all three in
    // each fragment's tfhd.
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.end();
    w.end();
    fields->movieTimescale = fields->trackTimescale = track.timescale;
    fields->trackId = kMp4TrackId;
    fields->defaultSampleDuration = 0;
    // Grouped by timescale: the first three count in the movie's, the last in the media's. They
    // are equal here, but whoever fills them in can treat them apart.
    fields->movieFields = {mvhd, tkhd, mehd};
    fields->trackFields = {mdhd};
  }
  w.end();  // moov
}

}  // namespace

std::vector<uint8_t> fragmentedFileHeader(const Mp4TrackFormat& track, FileType type,
                                          HeaderDurations& fields) {
  std::vector<uint8_t> out;
  BoxWriter w(out);
  fileType(w, type, true);
  // The vector is empty when the writing starts, which makes the positions in `fields` offsets
  // from the first byte of the header.
  movie(w, track, 0, SampleTables{}, &fields);
  return out;
}

std::optional<size_t> appendFragment(std::vector<uint8_t>& out, uint32_t sequence,
                                     uint64_t baseTime, const Mp4TrackFormat& track,
                                     const std::vector<Mp4Sample>& samples, const uint8_t* data,
                                     size_t size) {
  // Nothing is appended for an empty fragment. The same empty result also comes back for a
  // fragment of several samples, so it does not tell whether one was written.
  if (samples.empty()) return std::nullopt;
  auto flagsOf = [](const Mp4Sample& s) { return s.sync ? kSyncSampleFlags : kNonSyncSampleFlags; };
  const Mp4Sample& first = samples.front();
  // Defaults from the samples as they are: video assumes pictures that depend on others (a
  // leading key frame gets flags of its own), audio frames that stand alone.
  const uint32_t defaultFlags = isVideo(track) ? kNonSyncSampleFlags : kSyncSampleFlags;
  bool durationsDiffer = false;
  bool sizesDiffer = false;
  bool laterFlagsDiffer = false;
  for (size_t i = 0; i < samples.size(); ++i) {
    durationsDiffer |= samples[i].duration != first.duration;
    sizesDiffer |= samples[i].size != first.size;
    if (i > 0) laterFlagsDiffer |= flagsOf(samples[i]) != defaultFlags;
  }
  // The first sample's own flags serve only if all later samples match the default; otherwise
  // flags are given per sample, the first one included. A 900-byte key frame and two 40-byte
  // pictures of equal duration give run flags 0x205; a second key frame among the later ones would
  // give 0x601 instead.
  const bool firstFlags = !laterFlagsDiffer && flagsOf(first) != defaultFlags;
  uint32_t runFlags = 0x000001;  // data offset
  if (firstFlags) runFlags |= 0x000004;
  if (durationsDiffer) runFlags |= 0x000100;
  if (sizesDiffer) runFlags |= 0x000200;
  if (laterFlagsDiffer) runFlags |= 0x000400;

  BoxWriter w(out);
  // `out` may already hold data, so the data offset is measured from here and not from the
  // vector's start.
  const size_t moofStart = w.size();
  w.begin("moof");
  w.beginFull("mfhd", 0, 0);
  w.u32(sequence);
  w.end();
  w.begin("traf");
  // Offsets count from the moof; default duration, size and flags.
  w.beginFull("tfhd", 0, 0x020000 | 0x08 | 0x10 | 0x20);
  w.u32(kMp4TrackId);
  // A lone sample's duration is its fragment's default, which nothing else uses.
  std::optional<size_t> loneDuration;
  // The duration is the next field written. A single sample cannot differ from itself, so the trun
  // carries no duration that would override this one.
  if (samples.size() == 1) loneDuration = w.size();
  w.u32(first.duration);
  w.u32(first.size);
  w.u32(defaultFlags);
  w.end();
  w.beginFull("tfdt", 1, 0);
  w.u64(baseTime);
  w.end();
  w.beginFull("trun", 0, runFlags);
  w.u32(static_cast<uint32_t>(samples.size()));
  const size_t offsetField = w.size();
  // Holds the place of the data offset, which depends on the moof's final size.
  w.u32(0);
  if (firstFlags) w.u32(flagsOf(first));
  // The order duration, size, flags is fixed by the format; a reader finds the fields by the run
  // flags alone.
  for (const Mp4Sample& s : samples) {
    if (durationsDiffer) w.u32(s.duration);
    if (sizesDiffer) w.u32(s.size);
    if (laterFlagsDiffer) w.u32(flagsOf(s));
  }
  w.end();
  w.end();  // traf
  w.end();  // moof
  // The samples start after the moof and the mdat's 8-byte header: a 100-byte moof gives 108. With
  // the 16-byte header below, the field is patched again, to 116.
  w.patch32(offsetField, static_cast<uint32_t>(w.size() - moofStart + 8));
  if (size + 8 > UINT32_MAX) {
    // A size of 1 says that the real one follows the type in 64 bits. That size counts the 16
    // header bytes.
    w.u32(1);
    w.fourcc("mdat");
    w.u64(size + 16);
    w.patch32(offsetField, static_cast<uint32_t>(w.size() - moofStart));
  } else {
    w.u32(static_cast<uint32_t>(size + 8));
    w.fourcc("mdat");
  }
  w.bytes(data, size);
  return loneDuration;
}

void appendFragmentIndex(std::vector<uint8_t>& out, const std::vector<Mp4RandomAccess>& points) {
  BoxWriter w(out);
  const size_t start = w.size();
  w.begin("mfra");
  w.beginFull("tfra", 1, 0);
  w.u32(kMp4TrackId);
  w.u32(0);  // traf, trun and sample numbers in one byte each
  w.u32(static_cast<uint32_t>(points.size()));
  for (const Mp4RandomAccess& p : points) {
    w.u64(p.time);
    w.u64(p.moofOffset);
    // The first traf, trun and sample: appendFragment writes one traf with one trun, and a point
    // stands for a fragment whose first sample is a sync sample.
    w.u8(1);
    w.u8(1);
    w.u8(1);
  }
  w.end();
  w.beginFull("mfro", 0, 0);
  // The whole mfra's size, with the 4 bytes of this field added as they are not written yet. A
  // reader takes it from the file's last 4 bytes and steps back to the start of the index. One
  // point gives 8 + 43 + 16 = 67.
  w.u32(static_cast<uint32_t>(w.size() - start + 4));
  w.end();
  w.end();
}

std::vector<uint8_t> plainFileStart(FileType type) {
  std::vector<uint8_t> out;
  BoxWriter w(out);
  fileType(w, type, false);
  w.u32(1);
  w.fourcc("mdat");
  // 16 is the size of an mdat that holds only its header, so the box is well formed before any
  // sample arrives; the caller must raise it as media is added. Outside M4A the ftyp is 32 bytes,
  // which puts this field at 40 and the first sample at 48.
  w.u64(16);
  return out;
}

std::vector<uint8_t> plainMovieBox(const Mp4TrackFormat& track,
                                   const std::vector<Mp4PlacedSample>& samples) {
  uint64_t duration = 0;
  // Summed in 64 bits, as many 32-bit durations can exceed 32 bits together; movie() then widens
  // its fields if the total needs it.
  for (const Mp4PlacedSample& s : samples) duration += s.duration;
  std::vector<uint8_t> out;
  BoxWriter w(out);
  SampleTables tables;
  // Points at the caller's list without copying it, which is enough since the tables are written
  // before this function returns.
  tables.samples = &samples;
  movie(w, track, duration, tables, nullptr);
  return out;
}

}  // namespace norvane
