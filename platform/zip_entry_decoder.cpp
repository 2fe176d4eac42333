#include "platform/zip_entry_decoder.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <string>

namespace kelvane {

namespace {

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

}  // namespace

Status check_readable_method(std::uint16_t method, bool encrypted) {
  if (method != kMethodStored && method != kMethodDeflate) {
    return fail("Unsupported compression method " + std::to_string(method));
  }
  if (encrypted) return fail("Encrypted ZIP entries are not supported");
  return {};
}

void ZipEntryDecoder::InflateFree::operator()(inflate_state* state) const { delete state; }

ZipEntryDecoder::ZipEntryDecoder(int fd, std::uint64_t file_size)
    : input_(fd, file_size, kInputWindow), output_(new std::byte[kBlockSize]) {}
ZipEntryDecoder::ZipEntryDecoder(ZipEntryDecoder&&) noexcept = default;
ZipEntryDecoder& ZipEntryDecoder::operator=(ZipEntryDecoder&&) noexcept = default;
ZipEntryDecoder::~ZipEntryDecoder() = default;

Status ZipEntryDecoder::start(const ZipRawEntry& entry) {
  if (auto readable = check_readable_method(entry.method, entry.encrypted()); !readable) return readable;
  deflated_ = entry.method == kMethodDeflate;
  if (!deflated_ && entry.compressed_size != 0 && entry.compressed_size != entry.size) {
    return fail("Zip archive inconsistent");
  }
  // No data at all is empty content, whatever the method and the recorded CRC-32 (as libzip has it,
  // which the digests published so far were computed with); the caller's size check still applies.
  ended_ = entry.compressed_size == 0;
  position_ = entry.data_offset;
  remaining_ = entry.compressed_size;
  expected_crc_ = entry.crc32;
  crc_ = 0;
  if (deflated_) {
    if (!inflate_) inflate_.reset(new inflate_state);
    isal_inflate_init(inflate_.get());
    // Raw deflate with the gzip CRC-32 (the ZIP one) of the output kept up to date as it goes.
    inflate_->crc_flag = ISAL_GZIP_NO_HDR;
  }
  return {};
}

Result<std::span<const std::byte>> ZipEntryDecoder::next() {
  if (ended_) return std::span<const std::byte>();
  return deflated_ ? next_deflated() : next_stored();
}

Result<std::span<const std::byte>> ZipEntryDecoder::finish() {
  ended_ = true;
  if (crc_ != expected_crc_) return fail("Invalid checksum");
  return std::span<const std::byte>();
}

Result<std::span<const std::byte>> ZipEntryDecoder::next_stored() {
  if (remaining_ == 0) return finish();
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kBlockSize));
  auto block = input_.view(position_, length);
  if (!block) return std::unexpected(block.error());
  position_ += length;
  remaining_ -= length;
  crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(block->data()), length);
  return *block;
}

Result<std::span<const std::byte>> ZipEntryDecoder::next_deflated() {
  inflate_state& state = *inflate_;
  state.next_out = reinterpret_cast<std::uint8_t*>(output_.get());
  state.avail_out = static_cast<std::uint32_t>(kBlockSize);
  while (state.avail_out > 0 && state.block_state != ISAL_BLOCK_FINISH) {
    if (state.avail_in == 0 && remaining_ > 0) {
      // The window holds the input until the next view, which is taken only once this input is used up.
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kInputWindow));
      auto input = input_.view(position_, length);
      if (!input) return std::unexpected(input.error());
      position_ += length;
      remaining_ -= length;
      state.next_in = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(input->data()));
      state.avail_in = static_cast<std::uint32_t>(length);
    }
    const std::uint32_t out_before = state.avail_out;
    const std::uint32_t in_before = state.avail_in;
    if (isal_inflate(&state) < 0) return fail("Zlib error: data error");
    // Neither input taken nor output made: the stream was cut short (input is refilled above whenever
    // more is left, so this is the end of the entry's data).
    if (state.avail_out == out_before && state.avail_in == in_before) break;
  }
  const std::size_t produced = kBlockSize - state.avail_out;
  if (produced == 0) {
    crc_ = state.crc;
    return finish();
  }
  return std::span<const std::byte>(output_.get(), produced);
}

}  // namespace kelvane
