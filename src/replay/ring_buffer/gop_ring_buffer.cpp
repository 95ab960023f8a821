// The replay ring: groups closed at key frames, evicted whole from the front and never down
// past the newest closed group; audio trimmed by its own timestamps. Threading: see the header.
#include "replay/ring_buffer/gop_ring_buffer.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace orvex::replay {
namespace {

constexpr std::uint64_t kMicrosPerSecond = 1'000'000;
constexpr std::uint64_t kAudioExtraUs = 4'000'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t window_us_of(std::uint64_t window_s) {
  const std::uint64_t max_s = std::numeric_limits<std::uint64_t>::max() / kMicrosPerSecond;
  return window_s > max_s ? std::numeric_limits<std::uint64_t>::max() : window_s * kMicrosPerSecond;
}

std::uint64_t span_us(const Gop& gop) { return saturating_sub(gop.end_us, gop.start_us); }

}  // namespace

GopRingBuffer::GopRingBuffer(std::uint64_t window_s) : window_us_(window_us_of(window_s)) {}

std::shared_ptr<GopRingBuffer> new_gop_ring_buffer(std::uint64_t window_s) {
  return std::make_shared<GopRingBuffer>(window_s);
}

// Whole groups from the front while the closed groups span more than the window. The newest
// closed group always stays: a group longer than the window (a short window, a long key
// frame interval) would otherwise leave the ring with no complete group to save.
void GopRingBuffer::evict_groups(Released& released) {
  while (total_us_ > window_us_ && gops_.size() > 1) {
    const Gop& front = *gops_.front();
    total_us_ = saturating_sub(total_us_, span_us(front));
    total_bytes_ = saturating_sub(total_bytes_, front.bytes);
    released.gops.push_back(std::move(gops_.front()));
    gops_.pop_front();
  }
}

void GopRingBuffer::push_video_unit(EncodedVideoUnit unit) {
  Released released;  // declared before the lock: freed after it is released
  std::unique_lock lock(mutex_);
  const std::uint64_t length = byte_length(unit.data);
  const std::uint64_t end_us = saturating_add(unit.pts_us, unit.duration_us);
  if (unit.is_keyframe) {
    if (open_) {
      total_us_ += span_us(*open_);
      total_bytes_ += open_->bytes;
      gops_.push_back(std::make_shared<const Gop>(std::move(*open_)));
    }
    open_.emplace(Gop{.units = {}, .start_us = unit.pts_us, .end_us = end_us, .bytes = length});
    open_->units.push_back(std::move(unit));
    evict_groups(released);
    return;
  }
  if (!open_) return;  // nothing is kept before the first key frame
  open_->units.push_back(std::move(unit));
  open_->end_us = end_us;
  open_->bytes += length;
}

void GopRingBuffer::set_codec_headers(CodecHeaders headers) {
  std::unique_lock lock(mutex_);
  headers_ = std::move(headers);
}

void GopRingBuffer::push_audio_chunk(AudioChunk chunk) {
  Released released;
  {
    std::unique_lock lock(mutex_);
    const std::uint64_t cutoff = saturating_sub(chunk.pts_us, saturating_add(window_us_, kAudioExtraUs));
    audio_bytes_ += byte_length(chunk.data);
    audio_.push_back(std::move(chunk));
    while (!audio_.empty() && audio_.front().pts_us < cutoff) {
      audio_bytes_ = saturating_sub(audio_bytes_, byte_length(audio_.front().data));
      released.audio.push_back(std::move(audio_.front()));
      audio_.pop_front();
    }
  }
}

void GopRingBuffer::set_ring_window(std::uint64_t window_s) {
  Released released;
  std::unique_lock lock(mutex_);
  window_us_ = window_us_of(window_s);
  evict_groups(released);
}

void GopRingBuffer::clear_ring() {
  std::deque<SharedGop> gops;  // freed after the lock is released
  std::optional<Gop> open;
  std::unique_lock lock(mutex_);
  gops.swap(gops_);
  open.swap(open_);
  total_us_ = total_bytes_ = 0;
}

void GopRingBuffer::set_audio_bitrate_bps(std::uint32_t bps) {
  std::unique_lock lock(mutex_);
  audio_bitrate_bps_ = bps;
}

RingSnapshot GopRingBuffer::snapshot_ring() const {
  RingSnapshot snapshot;
  std::shared_lock lock(mutex_);
  snapshot.gops.assign(gops_.begin(), gops_.end());
  snapshot.audio.assign(audio_.begin(), audio_.end());
  snapshot.headers = headers_;
  snapshot.open = open_;
  snapshot.audio_bitrate_bps = audio_bitrate_bps_;
  return snapshot;
}

RingTotals GopRingBuffer::totals() const {
  std::shared_lock lock(mutex_);
  RingTotals out{.total_us = total_us_, .total_bytes = total_bytes_, .audio_bytes = audio_bytes_,
                 .window_us = window_us_, .closed_gops = gops_.size()};
  if (open_) out.open = OpenGopTotals{open_->start_us, open_->end_us, open_->bytes};
  return out;
}

std::optional<std::uint64_t> GopRingBuffer::audio_end_locked() const {
  if (audio_.empty()) return std::nullopt;
  const auto& newest = audio_.back();
  return saturating_add(newest.pts_us, std::uint64_t{newest.frames} * kMicrosPerSecond / 48'000);
}

std::optional<std::uint64_t> GopRingBuffer::audio_end_us() const {
  std::shared_lock lock(mutex_);
  return audio_end_locked();
}

std::vector<AudioChunk> GopRingBuffer::audio_chunks() const {
  std::shared_lock lock(mutex_);
  return {audio_.begin(), audio_.end()};
}

std::vector<SharedGop> retain_gops_from(std::vector<SharedGop> gops, std::uint64_t start_us) {
  std::erase_if(gops, [start_us](const SharedGop& gop) { return gop->end_us < start_us; });
  return gops;
}

}  // namespace orvex::replay
