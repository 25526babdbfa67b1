// Seeking and looping over the keyframe index, shared by both frame sources.
#include "dmxshow/frame_source.hpp"

#include <utility>

namespace dmxshow {

IndexedFrameSource::IndexedFrameSource(OpenedFrames opened)
    : info_(opened.info),
      index_(std::move(opened.index)),
      universes_(std::size_t{opened.info.universe_count} * frames_format::CHANNELS, 0) {}

std::expected<void, FramesError> IndexedFrameSource::decode_next_record() {
  auto payload = read_record();
  if (!payload) return std::unexpected(std::move(payload.error()));
  return decode_frame_record(*payload, universes_);
}

std::expected<std::span<const std::uint8_t>, FramesError> IndexedFrameSource::seek(std::uint32_t frame) {
  if (frame >= info_.frame_count) return std::unexpected(FramesError::FrameOutOfRange{frame});
  if (current_ == frame) return std::span<const std::uint8_t>(universes_);

  if (current_ && std::uint64_t{*current_} + 1 == frame) {
    // Playing in order: one record, straight after the current one. A failure leaves
    // the buffers part-way into that record and the read position past it, so they no
    // longer hold the current frame: the next seek starts again from a keyframe.
    if (auto ok = decode_next_record(); !ok) {
      current_.reset();
      return std::unexpected(std::move(ok.error()));
    }
    current_ = frame;
    return std::span<const std::uint8_t>(universes_);
  }

  // Anything else starts again from the nearest keyframe at or before the frame.
  auto entry = index_.rbegin();
  while (entry != index_.rend() && entry->frame > frame) ++entry;
  if (entry == index_.rend()) return std::unexpected(FramesError::Truncated{});
  if (auto ok = move_to(entry->offset); !ok) return std::unexpected(std::move(ok.error()));
  current_.reset();
  for (std::uint64_t f = entry->frame; f <= frame; ++f) {
    if (auto ok = decode_next_record(); !ok) return std::unexpected(std::move(ok.error()));
  }
  current_ = frame;
  return std::span<const std::uint8_t>(universes_);
}

std::expected<std::uint32_t, FramesError> IndexedFrameSource::next() {
  const std::uint32_t target =
      current_ && std::uint64_t{*current_} + 1 < info_.loop_end ? *current_ + 1 : info_.loop_start;
  if (auto ok = seek(target); !ok) return std::unexpected(std::move(ok.error()));
  return target;
}

}  // namespace dmxshow
