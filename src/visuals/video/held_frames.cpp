/*
 * Rewrites an H.264 Annex B stream so that each coded picture is followed by as many all-skip P
 * slices as shown asks for. The stream is split at start codes into NAL units, which are grouped
 * into access units. SPS and PPS units are parsed as they pass into a Parameters table that later
 * slices look up. Every original slice has its frame_num overwritten so the numbering stays
 * consecutive across the inserted copies, and each copy is built bit by bit with BitWriter. The
 * parsers throw UnsupportedStream for any syntax the slice writer cannot reproduce.
 */
#include "visuals/video/held_frames.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <map>

namespace tellvane::visuals {

namespace {

// These are the nal_unit_type values the code tells apart; any other type is passed through
// untouched.
enum NalType : int { SLICE = 1, IDR_SLICE = 5, SEI = 6, SPS = 7, PPS = 8, DELIMITER = 9 };

// A view into the caller's stream, so the stream must outlive every Nal made from it.
struct Nal {
  std::string_view bytes; // header byte first, emulation prevention still in
  // A header byte of 0x65, for example, gives type 0x65 & 0x1f = 5 (an IDR slice) and ref_idc 3.
  int type() const { return static_cast<unsigned char>(bytes[0]) & 0x1f; }
  int ref_idc() const { return (static_cast<unsigned char>(bytes[0]) >> 5) & 0x3; }
  bool is_slice() const { return type() == SLICE || type() == IDR_SLICE; }
};

// Bytes before the first 00 00 01 are ignored, and a unit that is empty once trailing zeros are
// stripped is dropped. Each match is skipped past (i += 2 plus the loop step), so the bytes of a
// start code are never matched again.
std::vector<Nal> split_nals(std::string_view stream) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 2 < stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<Nal> nals;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // starts[k + 1] - 3 is where the next unit's three-byte start code begins; the last unit runs
    // to the end of the stream.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
    // Zero bytes before the next start code belong to it (a four-byte start code, padding).
    while (end > starts[k] && stream[end - 1] == 0)
      --end;
    if (end > starts[k]) nals.push_back({stream.substr(starts[k], end - starts[k])});
  }
  return nals;
}

// The payload without its emulation prevention bytes (00 00 03 → 00 00).
std::string unescape(std::string_view payload) {
  std::string out;
  out.reserve(payload.size());
  // zeros counts the consecutive zero bytes just written. A 03 after two of them is dropped and
  // the count restarts, so 00 00 03 00 00 03 01 becomes 00 00 00 00 01.
  int zeros = 0;
  for (char c : payload) {
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

// After two zero bytes, any byte from 00 to 03 gets an 03 put in front of it, so 00 00 01 becomes
// 00 00 03 01 and no start code can appear in the payload. The reserve is only a capacity guess.
std::string escape(std::string_view rbsp) {
  std::string out;
  out.reserve(rbsp.size() + rbsp.size() / 64);
  int zeros = 0;
  for (char c : rbsp) {
    if (zeros >= 2 && static_cast<unsigned char>(c) <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Reads bits most significant first from an unescaped payload, and throws UnsupportedStream rather
// than read past its end.
class BitReader {
public:
  explicit BitReader(std::string_view bytes) : bytes_(bytes) {}
  std::uint32_t bits(int n) {
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
      if (position_ >= bytes_.size() * 8) throw UnsupportedStream("H.264 头信息不完整");
      const auto byte = static_cast<unsigned char>(bytes_[position_ / 8]);
      value = (value << 1) | ((byte >> (7 - position_ % 8)) & 1u);
      ++position_;
    }
    return value;
  }
  bool flag() { return bits(1) != 0; }
  // Counts the leading zeros, then reads that many more bits. For 00111 there are two zeros and
  // the suffix is 11, giving (1 << 2) - 1 + 3 = 6. More than 31 zeros cannot fit a 32-bit value
  // and is refused.
  std::uint32_t ue() {
    int zeros = 0;
    while (!flag())
      if (++zeros > 31) throw UnsupportedStream("H.264 指数哥伦布码无效");
    return static_cast<std::uint32_t>((1ull << zeros) - 1 + bits(zeros));
  }
  // Maps ue codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
  std::int32_t se() {
    const std::uint32_t k = ue();
    return k % 2 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  // The bit offset of the next read; renumbered_slice uses it to find where frame_num starts.
  std::size_t position() const { return position_; }

private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// Packs bits most significant first, starting a new zero byte whenever the bit count reaches a
// byte boundary.
class BitWriter {
public:
  void bits(int n, std::uint32_t value) {
    for (int i = n - 1; i >= 0; --i)
      put((value >> i) & 1u);
  }
  // Writes value + 1 in binary, preceded by as many zeros as it has bits after its leading one.
  // For 5, that is 6 = 110, so 00110; 0 becomes the single bit 1.
  void ue(std::uint32_t value) {
    const std::uint64_t coded = static_cast<std::uint64_t>(value) + 1;
    int length = 0;
    while ((coded >> length) > 1)
      ++length;
    for (int i = 0; i < length; ++i)
      put(0);
    for (int i = length; i >= 0; --i)
      put(static_cast<unsigned>((coded >> i) & 1u));
  }
  // rbsp_trailing_bits: a one, then zeros to the byte's end.
  std::string finish() {
    put(1);
    while (count_ % 8 != 0)
      put(0);
    return bytes_;
  }

private:
  void put(unsigned bit) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (count_ % 8)));
    ++count_;
  }
  std::string bytes_;
  std::size_t count_ = 0;
};

// frame_num_bits is the width of every slice's frame_num field. macroblocks is width times height
// in macroblocks, which is the skip run that covers a whole picture.
struct SequenceParameters {
  int frame_num_bits = 0;
  std::uint32_t macroblocks = 0;
};

// These decide what copy_slice writes: whether the default list-0 size is one, and whether slice
// headers carry deblocking fields.
struct PictureParameters {
  std::uint32_t sps_id = 0;
  bool one_reference_by_default = true;
  bool deblocking_control = false;
};

void require(bool condition, const char* what) {
  if (!condition) throw UnsupportedStream(what);
}

// Reads one scaling list and throws it away. Once a delta brings the next scale to 0 the list
// ends, so the loop stops reading there.
void skip_scaling_list(BitReader& reader, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && next != 0; ++j) {
    next = (last + reader.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// Fields are read in SPS order and dropped unless needed. Only the listed profiles carry the
// chroma format, bit depth and scaling matrix fields; the others go straight on to frame_num.
std::pair<std::uint32_t, SequenceParameters> parse_sps(const std::string& rbsp) {
  BitReader reader(rbsp);
  const auto profile = reader.bits(8);
  reader.bits(16); // constraint flags, level
  const auto id = reader.ue();
  static constexpr std::uint32_t HIGH_PROFILES[] = {100, 110, 122, 244, 44,  83, 86,
                                                    118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(HIGH_PROFILES), std::end(HIGH_PROFILES), profile) !=
      std::end(HIGH_PROFILES)) {
    const auto chroma_format = reader.ue();
    if (chroma_format == 3) reader.bits(1);
    reader.ue();
    reader.ue();
    reader.bits(1);
    if (reader.flag())
      for (int i = 0; i < (chroma_format == 3 ? 12 : 8); ++i)
        if (reader.flag()) skip_scaling_list(reader, i < 6 ? 16 : 64);
  }
  SequenceParameters sps;
  sps.frame_num_bits = static_cast<int>(reader.ue()) + 4;
  // Picture order type 2 has no fields of its own, so the next read is the reference frame count.
  // The other types put fields here that this parser does not read.
  require(reader.ue() == 2, "图像顺序不由帧号决定（含 B 帧）");
  require(reader.ue() >= 1, "没有参考帧");
  reader.bits(1); // gaps in frame_num allowed
  const auto width = reader.ue() + 1;
  const auto height = reader.ue() + 1;
  // frame_mbs_only_flag must be 1, so the height counts macroblock rows and slices carry no field
  // flags.
  require(reader.flag(), "隔行编码");
  sps.macroblocks = width * height;
  return {id, sps};
}

// Fields are read in PPS order, and reading stops after the redundant picture flag.
std::pair<std::uint32_t, PictureParameters> parse_pps(const std::string& rbsp) {
  BitReader reader(rbsp);
  const auto id = reader.ue();
  PictureParameters pps;
  pps.sps_id = reader.ue();
  require(!reader.flag(), "CABAC 熵编码");
  reader.bits(1); // bottom field picture order
  require(reader.ue() == 0, "多个片组");
  pps.one_reference_by_default = reader.ue() == 0;
  reader.ue();
  require(!reader.flag(), "加权预测");
  // These are weighted_bipred_idc, then pic_init_qp, pic_init_qs and the chroma QP offset.
  reader.bits(2);
  reader.se();
  reader.se();
  reader.se();
  pps.deblocking_control = reader.flag();
  reader.bits(1); // constrained intra prediction
  require(!reader.flag(), "冗余图像");
  return {id, pps};
}

struct Parameters {
  std::map<std::uint32_t, SequenceParameters> sequences;
  std::map<std::uint32_t, PictureParameters> pictures;

  // Finds a slice's PPS and then that PPS's SPS, and throws if either has not appeared earlier in
  // the stream. The references point into the maps, so a later set with the same id changes what
  // they see.
  std::pair<const SequenceParameters&, const PictureParameters&> of_pps(std::uint32_t id) const {
    const auto pps = pictures.find(id);
    require(pps != pictures.end(), "片引用了未出现的 PPS");
    const auto sps = sequences.find(pps->second.sps_id);
    require(sps != sequences.end(), "PPS 引用了未出现的 SPS");
    return {sps->second, pps->second};
  }
};

// One coded picture: the NAL units from its first parameter set, SEI or slice to its last slice.
using AccessUnit = std::vector<Nal>;

// A new unit opens when a slice with first_mb_in_slice 0, an SEI, an SPS, a PPS or a delimiter
// arrives after the current unit already has a slice. Parameter sets ahead of a picture therefore
// join that picture's unit. A final unit with no slice is dropped along with its NAL units, and an
// empty stream gives no units.
std::vector<AccessUnit> access_units(const std::vector<Nal>& nals) {
  std::vector<AccessUnit> units(1);
  auto has_slice = [](const AccessUnit& unit) {
    return std::any_of(unit.begin(), unit.end(), [](const Nal& nal) { return nal.is_slice(); });
  };
  for (const auto& nal : nals) {
    bool starts_unit = false;
    if (nal.is_slice())
      // first_mb_in_slice 0; it lies in the slice's first bytes, so only those are read.
      starts_unit = BitReader(unescape(nal.bytes.substr(1, 8))).ue() == 0;
    else
      starts_unit =
          nal.type() == SEI || nal.type() == SPS || nal.type() == PPS || nal.type() == DELIMITER;
    if (starts_unit && has_slice(units.back())) units.emplace_back();
    units.back().push_back(nal);
  }
  if (!has_slice(units.back())) units.pop_back();
  return units;
}

// The slice with its frame number replaced, and the picture parameter set it names. The field has
// a fixed width, so nothing else moves.
std::pair<std::string, std::uint32_t> renumbered_slice(const Nal& nal, const Parameters& parameters,
                                                       std::uint32_t frame_num) {
  // The bits are patched in the unescaped payload and then escaped again, because new frame_num
  // bits can create or remove 00 00 0x runs.
  std::string rbsp = unescape(nal.bytes.substr(1));
  BitReader reader(rbsp);
  reader.ue(); // first macroblock
  reader.ue(); // slice type
  const std::uint32_t pps_id = reader.ue();
  const auto& [sps, pps] = parameters.of_pps(pps_id);
  // Here frame_num follows the PPS id directly, so this offset is its first bit.
  const std::size_t at = reader.position();
  // Writes frame_num most significant bit first over the old field. With 4 bits, frame_num 5 sets
  // bits at to at + 3 to 0, 1, 0, 1.
  for (int i = 0; i < sps.frame_num_bits; ++i) {
    const std::size_t bit = at + static_cast<std::size_t>(i);
    const auto mask = static_cast<char>(0x80 >> (bit % 8));
    if ((frame_num >> (sps.frame_num_bits - 1 - i)) & 1u)
      rbsp[bit / 8] = static_cast<char>(rbsp[bit / 8] | mask);
    else
      rbsp[bit / 8] = static_cast<char>(rbsp[bit / 8] & ~mask);
  }
  // The original header byte is kept, so the type and ref_idc are unchanged.
  return {std::string(1, nal.bytes[0]) + escape(rbsp), pps_id};
}

// A P slice in which every macroblock is skipped: the previous frame again.
std::string copy_slice(int ref_idc, std::uint32_t pps_id, const SequenceParameters& sps,
                       const PictureParameters& pps, std::uint32_t frame_num) {
  // Header fields follow slice-header order for a non-IDR P slice with picture order type 2, so
  // idr_pic_id and the picture order fields are absent.
  BitWriter writer;
  writer.ue(0);      // first macroblock
  writer.ue(5);      // P, as every slice of the picture
  writer.ue(pps_id); // picture parameter set
  writer.bits(sps.frame_num_bits, frame_num);
  // When the default list-0 size is not one, the header overrides the count; ue 0 means one
  // reference.
  if (pps.one_reference_by_default) {
    writer.bits(1, 0); // no override of the active references
  } else {
    writer.bits(1, 1);
    writer.ue(0); // one reference
  }
  writer.bits(1, 0);                        // reference list unmodified
  // The marking fields are present because ref_idc is non-zero: the copy is itself a reference
  // picture, which the next frame can refer to.
  writer.bits(1, 0);                        // sliding window reference marking
  // It is written with ue because se(0) and ue(0) are both the single bit 1.
  writer.ue(0);                             // slice QP delta (se 0): nothing is quantised
  // The value written is disable_deblocking_filter_idc 1.
  if (pps.deblocking_control) writer.ue(1); // no deblocking: nothing changes at the edges
  // For example, 1920 by 1088 pixels is 120 × 68 = 8160 macroblocks.
  writer.ue(sps.macroblocks);               // mb_skip_run: all of them
  // The header byte carries the picture's ref_idc and type 1, so ref_idc 3 gives 0x61.
  return std::string(1, static_cast<char>((ref_idc << 5) | SLICE)) + escape(writer.finish());
}

} // namespace

// The input's NAL units come out in order, each behind a four-byte start code, with every slice
// renumbered; picture k's copies are written right after its unit. An empty shown also returns the
// input unparsed.
std::string expand_held_pictures(std::string_view coded, const std::vector<long long>& shown) {
  // Pictures shown once each need nothing done: the stream holds every frame already.
  if (std::all_of(shown.begin(), shown.end(), [](long long n) { return n == 1; }))
    return std::string(coded);
  // Pictures are matched with shown by position, so the two counts must agree.
  const std::vector<AccessUnit> units = access_units(split_nals(coded));
  if (units.size() != shown.size())
    throw UnsupportedStream(
        fmt::format("编码器给出 {} 帧，应为 {} 帧", units.size(), shown.size()));

  static constexpr std::string_view START = {"\0\0\0\1", 4};
  std::string out;
  out.reserve(coded.size() + coded.size() / 4);
  Parameters parameters;
  std::uint32_t frame_num = 0;
  for (std::size_t k = 0; k < units.size(); ++k) {
    std::uint32_t pps_id = 0;
    int ref_idc = 0;
    for (const auto& nal : units[k]) {
      out += START;
      // Parameter sets are recorded before the slices that follow them in the same unit are
      // renumbered, because renumbering looks them up.
      if (nal.type() == SPS) {
        const auto [id, sps] = parse_sps(unescape(nal.bytes.substr(1)));
        parameters.sequences.insert_or_assign(id, sps);
      } else if (nal.type() == PPS) {
        const auto [id, pps] = parse_pps(unescape(nal.bytes.substr(1)));
        parameters.pictures.insert_or_assign(id, pps);
      }
      if (!nal.is_slice()) {
        out += nal.bytes;
        continue;
      }
      // The numbering below advances after every picture, which follows frame_num's rules only
      // when each picture is a reference.
      require(nal.ref_idc() != 0, "含非参考帧");
      // An IDR restarts frame_num at 0.
      if (nal.type() == IDR_SLICE) frame_num = 0;
      auto [slice, slice_pps] = renumbered_slice(nal, parameters, frame_num);
      out += slice;
      // pps_id and ref_idc come from the unit's last slice and are reused for its copies; every
      // unit has a slice, so both are set.
      pps_id = slice_pps;
      ref_idc = nal.ref_idc();
    }
    const auto& [sps, pps] = parameters.of_pps(pps_id);
    // With 4 bits, frame_num wraps at 16. A picture numbered 15 and shown 3 times is followed by
    // copies numbered 0 and 1, and the next picture gets 2.
    const std::uint32_t wrap = 1u << sps.frame_num_bits;
    frame_num = (frame_num + 1) % wrap;
    // This is checked only after the picture itself has been written; a count below 1 throws.
    require(shown[k] >= 1, "帧的显示次数无效");
    for (long long copy = 1; copy < shown[k]; ++copy) {
      out += START;
      out += copy_slice(ref_idc, pps_id, sps, pps, frame_num);
      frame_num = (frame_num + 1) % wrap;
    }
  }
  return out;
}

} // namespace tellvane::visuals
