#include "tools/release/entry_patch.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
// The stable-buffer parameters and the frame header reader are in zstd's advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <vector>

#include "platform/digest.h"

namespace kelvane::release {

namespace {

// Reads of the patch, and the deflater's output between writes.
constexpr std::size_t kBlock = 1 << 20;
// Rebuilt bytes go through the checks and the deflater in pieces of this size: large enough that the
// deflater's work per call is spread over many bytes, small enough that the piece is still in the
// cache for the next pass over it.
constexpr std::size_t kPiece = 512 << 10;
// Pages behind the pass are handed back in steps of this size.
constexpr std::size_t kReleaseStep = 16 << 20;
// The patch is fed to the decoder in slices this small, so that one call cannot rebuild much more than a
// release step, however well the patch compresses.
constexpr std::size_t kInputSlice = 256;
// Level 3 with long-distance matching: near the best size for changed blocks of large files, at a speed
// close to copying them.
constexpr int kPatchLevel = 3;

struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

Error zstd_error(std::size_t code) { return Error(ZSTD_getErrorName(code)); }

int max_window_log() { return ZSTD_cParam_getBounds(ZSTD_c_windowLog).upperBound; }

// Twice the reference, so that content shifted by insertions still reaches its old bytes, within zstd's
// bounds.
int window_log_for(std::uint64_t reference_size) {
  const int wanted = static_cast<int>(std::bit_width(std::max<std::uint64_t>(reference_size, 1))) + 1;
  return std::clamp(wanted, ZSTD_cParam_getBounds(ZSTD_c_windowLog).lowerBound, max_window_log());
}

// A buffer whose pages are touched only as they are used: a value-initialised vector would fault all of
// them in at once, for nothing when an entry is small.
class Buffer {
 public:
  explicit Buffer(std::size_t size) : data_(new std::byte[size]), size_(size) {}
  std::span<std::byte> bytes() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t size_;
};

// Raw deflate (level 1 of ISA-L) of bytes handed over piece by piece, appended to a scratch file. The
// state, its level buffer and the output buffer serve one entry after another.
class DeflateSink {
 public:
  DeflateSink() : level_buffer_(ISAL_DEF_LVL1_DEFAULT), buffer_(kBlock) {}

  void start(ScratchFile& out) {
    out_ = &out;
    isal_deflate_init(&stream_);
    stream_.level = 1;
    stream_.level_buf = reinterpret_cast<std::uint8_t*>(level_buffer_.bytes().data());
    stream_.level_buf_size = static_cast<std::uint32_t>(level_buffer_.bytes().size());
    stream_.gzip_flag = IGZIP_DEFLATE;
  }

  Status add(std::span<const std::byte> bytes) { return run(bytes, false); }
  Status finish() { return run({}, true); }

 private:
  Status run(std::span<const std::byte> bytes, bool last) {
    stream_.next_in = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(bytes.data()));
    stream_.avail_in = static_cast<std::uint32_t>(bytes.size());
    stream_.end_of_stream = last ? 1 : 0;
    stream_.flush = NO_FLUSH;
    do {
      const auto buffer = buffer_.bytes();
      stream_.next_out = reinterpret_cast<std::uint8_t*>(buffer.data());
      stream_.avail_out = static_cast<std::uint32_t>(buffer.size());
      if (isal_deflate(&stream_) != COMP_OK) return fail("Cannot deflate a rebuilt entry");
      if (auto appended = out_->append(buffer.first(buffer.size() - stream_.avail_out)); !appended) return appended;
    } while (stream_.avail_in > 0 || stream_.avail_out == 0 || (last && stream_.internal_state.state != ZSTATE_END));
    return {};
  }

  ScratchFile* out_ = nullptr;
  isal_zstream stream_{};
  Buffer level_buffer_;
  Buffer buffer_;
};

// The checks and the deflating that every rebuilt byte goes through, a piece at a time so that the three
// passes over a piece find it in the cache.
class RebuildSink {
 public:
  void start(ScratchFile& deflated) {
    crc_ = 0;
    sha_.reset();
    deflate_.start(deflated);
  }

  Status add(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
      const auto piece = bytes.first(std::min(bytes.size(), kPiece));
      crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
      sha_.update(piece);
      if (auto added = deflate_.add(piece); !added) return added;
      bytes = bytes.subspan(piece.size());
    }
    return {};
  }
  Status finish() { return deflate_.finish(); }
  std::uint32_t crc32() const { return crc_; }
  std::string sha256() { return sha_.finish_raw(); }

 private:
  std::uint32_t crc_ = 0;
  Digest sha_{DigestKind::Sha256};
  DeflateSink deflate_;
};

// Reads a patch entry in blocks, keeping at least the frame header in the first one.
class PatchInput {
 public:
  PatchInput(ZipEntryReader& reader, std::span<std::byte> buffer) : reader_(reader), buffer_(buffer) {}

  // Fills the buffer anew; an empty result means the entry has ended.
  Result<std::span<const std::byte>> next() {
    std::size_t filled = 0;
    while (filled < ZSTD_FRAMEHEADERSIZE_MAX) {
      auto n = reader_.read(buffer_.subspan(filled));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      filled += *n;
    }
    return std::span<const std::byte>(buffer_.data(), filled);
  }

 private:
  ZipEntryReader& reader_;
  std::span<std::byte> buffer_;
};

}  // namespace

std::uint64_t max_patch_window() { return std::uint64_t{1} << max_window_log(); }

Result<ScratchFile> make_entry_patch(std::span<const std::byte> reference, std::span<const std::byte> content,
                                     const std::filesystem::path& folder) {
  auto patch = ScratchFile::create(folder);
  if (!patch) return std::unexpected(patch.error());
  std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  if (!context) return fail("Cannot make a patch: out of memory");
  ZSTD_CCtx* cctx = context.get();
  for (const auto& [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, kPatchLevel}, std::pair{ZSTD_c_enableLongDistanceMatching, 1},
        std::pair{ZSTD_c_windowLog, window_log_for(reference.size())}, std::pair{ZSTD_c_checksumFlag, 0},
        std::pair{ZSTD_c_contentSizeFlag, 1}, std::pair{ZSTD_c_stableInBuffer, 1}}) {
    if (const std::size_t set = ZSTD_CCtx_setParameter(cctx, parameter, value); ZSTD_isError(set)) {
      return std::unexpected(zstd_error(set).context("Cannot make a patch"));
    }
  }
  std::size_t set = ZSTD_CCtx_setPledgedSrcSize(cctx, content.size());
  if (!ZSTD_isError(set)) set = ZSTD_CCtx_refPrefix(cctx, reference.data(), reference.size());
  if (ZSTD_isError(set)) return std::unexpected(zstd_error(set).context("Cannot make a patch"));

  // The whole content is one stable input (a map), so zstd keeps no copy of its window.
  std::vector<std::byte> buffer(kBlock);
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return std::unexpected(zstd_error(left).context("Cannot make a patch"));
    if (auto appended = patch->append({buffer.data(), out.pos}); !appended) return std::unexpected(appended.error());
    if (left == 0) break;
  }
  return patch;
}

struct EntryRebuilder::State {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> decoder;
  RebuildSink sink;
  Buffer input{kBlock};
  // Entries up to this size are rebuilt in memory that the rebuilder keeps, then written to their work
  // file with plain writes: a fresh map costs far more per byte (page faults, and the kernel's work on
  // each newly written page of a shared map) than a write, which matters most for many small entries.
  // Larger entries are rebuilt straight into the map of their work file, so that memory stays flat.
  std::uint64_t in_memory_limit = 0;
  // That memory, made at the first such entry.
  std::optional<Buffer> small_output;
};

EntryRebuilder::EntryRebuilder(std::uint64_t in_memory_limit) : state_(std::make_unique<State>()) {
  state_->in_memory_limit = in_memory_limit;
}
EntryRebuilder::EntryRebuilder(EntryRebuilder&&) noexcept = default;
EntryRebuilder& EntryRebuilder::operator=(EntryRebuilder&&) noexcept = default;
EntryRebuilder::~EntryRebuilder() = default;

Result<RebuiltEntry> EntryRebuilder::rebuild(const MappedFile& reference, ZipArchive& delta, std::uint64_t index,
                                             const PatchTarget& target, const std::filesystem::path& folder,
                                             const std::string& what) {
  auto content = ScratchFile::create(folder);
  if (!content) return std::unexpected(content.error());
  auto deflated = ScratchFile::create(folder);
  if (!deflated) return std::unexpected(deflated.error());
  auto reader = delta.open_entry(index);
  if (!reader) return std::unexpected(reader.error());
  PatchInput input(*reader, state_->input.bytes());
  auto first = input.next();
  if (!first) return std::unexpected(first.error());

  const std::string declared = std::to_string(target.size);
  ZSTD_frameHeader header{};
  const std::size_t got = ZSTD_getFrameHeader(&header, first->data(), first->size());
  const auto too_large = [&] {
    return fail(what + " needs a window larger than the " + std::to_string(max_patch_window()) + " bytes allowed");
  };
  if (ZSTD_isError(got) && ZSTD_getErrorCode(got) == ZSTD_error_frameParameter_windowTooLarge) return too_large();
  if (got != 0) {
    return fail(what + " is damaged: " + (ZSTD_isError(got) ? ZSTD_getErrorName(got) : "incomplete frame header"));
  }
  if (header.frameType != ZSTD_frame) return fail(what + " is damaged: not a zstd frame");
  if (header.windowSize > max_patch_window()) return too_large();
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize > target.size) {
    return fail(what + " produces more than the declared " + declared + " bytes");
  }
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize < target.size) {
    return fail(what + " produces " + std::to_string(header.frameContentSize) + " bytes, not the declared " + declared);
  }

  std::optional<MappedFile> output_map;
  std::span<std::byte> output;
  const bool in_memory = target.size <= state_->in_memory_limit;
  if (in_memory) {
    if (!state_->small_output) state_->small_output.emplace(static_cast<std::size_t>(state_->in_memory_limit));
    output = state_->small_output->bytes().first(static_cast<std::size_t>(target.size));
  } else {
    if (auto sized = content->resize(target.size); !sized) return std::unexpected(sized.error());
    auto mapped = MappedFile::map(content->fd(), target.size, true);
    if (!mapped) return std::unexpected(mapped.error());
    output = output_map.emplace(std::move(*mapped)).bytes();
  }

  if (!state_->decoder) {
    state_->decoder.reset(ZSTD_createDCtx());
    if (!state_->decoder) return fail(what + " cannot be applied: out of memory");
  }
  ZSTD_DCtx* dctx = state_->decoder.get();
  // A frame left unfinished by an earlier entry is dropped; the parameters stay.
  std::size_t set = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  // The output holds the whole content, so the decoder needs no window buffer of its own.
  if (!ZSTD_isError(set)) set = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, max_window_log());
  if (!ZSTD_isError(set)) set = ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1);
  if (!ZSTD_isError(set)) set = ZSTD_DCtx_refPrefix(dctx, reference.bytes().data(), reference.bytes().size());
  if (ZSTD_isError(set)) return std::unexpected(zstd_error(set).context(what + " cannot be applied"));

  RebuildSink& sink = state_->sink;
  sink.start(*deflated);
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  std::size_t checked = 0;
  std::size_t released = 0;
  bool ended = false;
  for (std::span<const std::byte> block = *first; !block.empty();) {
    if (ended) return fail(what + " is damaged: data after the frame");
    ZSTD_inBuffer in{block.data(), 0, 0};
    while (in.pos < block.size() && !ended) {
      in.size = std::min(block.size(), in.pos + kInputSlice);
      const std::size_t left = ZSTD_decompressStream(dctx, &out, &in);
      // A block that does not fit in what is left of the output fails at once; a frame that wants to
      // write past the full output makes no progress, which zstd turns into an error after a few calls.
      if (ZSTD_isError(left)) {
        const ZSTD_ErrorCode error = ZSTD_getErrorCode(left);
        if (error == ZSTD_error_dstSize_tooSmall || error == ZSTD_error_noForwardProgress_destFull) {
          return fail(what + " produces more than the declared " + declared + " bytes");
        }
        return fail(what + " is damaged: " + ZSTD_getErrorName(left));
      }
      ended = left == 0;
      // The checks and the deflater take whole pieces; the rest waits for the next call, or the end.
      const std::size_t ready = ended ? out.pos - checked : (out.pos - checked) / kPiece * kPiece;
      if (ready == 0) continue;
      const auto piece = output.subspan(checked, ready);
      if (auto added = sink.add(piece); !added) return std::unexpected(added.error());
      if (in_memory) {
        if (auto kept = content->append(piece); !kept) return std::unexpected(kept.error());
      }
      checked += ready;
      if (output_map && checked - released >= kReleaseStep) {
        output_map->release_pages(released, checked);
        // Most matches lie near the same place of the reference; the rest are paged in again.
        reference.release_pages(0, released);
        released = checked;
      }
    }
    if (in.pos < block.size()) return fail(what + " is damaged: data after the frame");
    auto next = input.next();
    if (!next) return std::unexpected(next.error());
    block = *next;
  }
  if (!ended) return fail(what + " is damaged: the frame is incomplete");
  if (out.pos != out.size) {
    return fail(what + " produces " + std::to_string(out.pos) + " bytes, not the declared " + declared);
  }
  if (auto finished = sink.finish(); !finished) return std::unexpected(finished.error());
  if (sink.crc32() != target.crc32) return fail(what + " does not give the declared CRC-32");
  if (sink.sha256() != target.sha256) return fail(what + " does not give the declared SHA-256");
  return RebuiltEntry{std::move(*content), std::move(*deflated)};
}

}  // namespace kelvane::release
