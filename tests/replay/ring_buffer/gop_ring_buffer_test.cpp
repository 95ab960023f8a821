// The replay ring: tables of pushes against what the ring then holds (eviction at key frames,
// window changes, audio retention), clearing, headers, snapshots and the cut of a snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "replay/ring_buffer/gop_ring_buffer.hpp"

namespace orvex::replay {
namespace {

// Timestamps and durations are in microseconds, while the ring's window is given in seconds.
constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::uint64_t kUnitBytes = 100;

struct Push {
  std::uint64_t pts_us;
  std::uint32_t duration_us;
  bool key;
};

// Decode and presentation times are equal, as for a stream without reordered frames. The fixed
// size and fill byte let tests check totals and recognise a payload later.
EncodedVideoUnit unit_of(const Push& p) {
  return {.data = share_bytes(Bytes(kUnitBytes, 0xAB)),
          .pts_us = p.pts_us,
          .dts_us = p.pts_us,
          .duration_us = p.duration_us,
          .is_keyframe = p.key};
}

// `count` one-second groups from `from_s`: a key frame and a second frame, half a second each.
std::vector<Push> groups(std::uint64_t count, std::uint64_t from_s = 0) {
  std::vector<Push> pushes;
  // A group closes when the next key frame arrives, so the last one pushed stays open: groups(32)
  // gives 31 closed groups and an open one with two units.
  for (std::uint64_t s = from_s; s < from_s + count; ++s) {
    pushes.push_back({s * kSecond, kSecond / 2, true});
    pushes.push_back({s * kSecond + kSecond / 2, kSecond / 2, false});
  }
  return pushes;
}

// Lets the tables join sequences. The left side is taken by value, so appending does not change
// the caller's vector.
std::vector<Push> operator+(std::vector<Push> a, const std::vector<Push>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void push_all(GopRingBuffer& ring, const std::vector<Push>& pushes) {
  for (const Push& p : pushes) ring.push_video_unit(unit_of(p));
}

// The totals agree with the groups held, and every group begins with a key frame.
void expect_consistent(const GopRingBuffer& ring) {
  // The snapshot and the totals come from separate calls, so no other thread may push while this
  // runs.
  const RingSnapshot snap = ring.snapshot_ring();
  std::uint64_t span = 0;
  std::uint64_t bytes = 0;
  for (const SharedGop& gop : snap.gops) {
    ASSERT_FALSE(gop->units.empty());
    EXPECT_TRUE(gop->units.front().is_keyframe);
    // A group whose end lies before its start counts as zero; the plain unsigned subtraction would
    // wrap to a huge span. The open group is left out, because the totals cover closed groups.
    span += gop->end_us > gop->start_us ? gop->end_us - gop->start_us : 0;
    bytes += gop->bytes;
  }
  EXPECT_EQ(ring.totals().total_us, span);
  EXPECT_EQ(ring.totals().total_bytes, bytes);
}

struct VideoCase {
  const char* label;
  std::uint64_t window_s;
  std::vector<Push> pushes;
  // Closed groups; the open one is described by `open_units`.
  std::size_t gops;
  std::uint64_t total_us;
  std::uint64_t first_start_us;  // of the oldest closed group, when there is one
  std::size_t open_units;        // 0: no open group
};

TEST(GopRingBuffer, VideoPushTable) {
  // With a 30 s window, the 32nd key frame closes the 31st group, making 31 s, so the group at 0 s
  // goes and 30 remain from 1 s. At exactly 30 s nothing goes. In the long-group row, the group
  // from 3 s to 14 s alone exceeds the 2 s window: the older groups are evicted, but the newest
  // closed one is kept, leaving a total of 11 s.
  const std::vector<VideoCase> cases = {
      {"units before the first key frame are dropped; the first opens a group, no total",
       30, {{0, 1000, false}, {1000, 1000, false}, {2000, 1000, true}}, 0, 0, 0, 1},
      {"nothing but non-key units: no open group", 30, {{0, 1000, false}, {1000, 1000, false}}, 0, 0, 0, 0},
      {"30 s window after the 32nd key frame", 30, groups(32), 30, 30 * kSecond, 1 * kSecond, 2},
      {"exactly the window is kept", 30, groups(30) + groups(1, 30), 30, 30 * kSecond, 0, 2},
      {"eviction waits for a key frame however long the open group grows", 2,
       groups(3) + std::vector<Push>{{3 * kSecond, kSecond, false}, {9 * kSecond, kSecond, false}}, 2,
       2 * kSecond, 0, 4},
      {"a window of 0 s keeps the newest closed group and the open group", 0, groups(4), 1, kSecond,
       2 * kSecond, 2},
      {"a lone group longer than the window is kept", 1,
       std::vector<Push>{{0, kSecond, true}, {4 * kSecond, kSecond, false}, {5 * kSecond, kSecond, true}}, 1,
       5 * kSecond, 0, 1},
      {"a long group that closes evicts every older group but stays itself", 2,
       groups(3) + std::vector<Push>{{3 * kSecond, kSecond, true}, {13 * kSecond, kSecond, false},
                                     {14 * kSecond, kSecond, true}},
       1, 11 * kSecond, 3 * kSecond, 1},
      {"a group whose clock went back counts 0 s", 30,
       std::vector<Push>{{10 * kSecond, 0, true}, {kSecond, 0, false}, {2 * kSecond, 0, true}}, 1, 0,
       10 * kSecond, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GopRingBuffer ring(c.window_s);
    push_all(ring, c.pushes);
    const RingSnapshot snap = ring.snapshot_ring();
    EXPECT_EQ(snap.gops.size(), c.gops);
    EXPECT_EQ(ring.totals().total_us, c.total_us);
    // front() on an empty list is undefined, so the start time is checked just for rows that leave
    // a closed group.
    if (!snap.gops.empty()) {
      EXPECT_EQ(snap.gops.front()->start_us, c.first_start_us);
    }
    EXPECT_EQ(snap.open ? snap.open->units.size() : 0, c.open_units);
    expect_consistent(ring);
  }
}

struct WindowCase {
  const char* label;
  std::uint64_t window_s;
  std::uint64_t groups_pushed;
  std::uint64_t new_window_s;
  std::size_t gops_after_change;
  std::uint64_t groups_after;  // pushed after the change
  std::size_t gops_at_end;
};

TEST(GopRingBuffer, WindowChangeTable) {
  // 62 groups pushed into a 60 s window leave 60 closed, and the change to 30 s cuts them to 30.
  // Growing from 30 s to 60 s brings nothing back: the 30 groups stay, and ten more pushes make
  // 40. In the last row the seconds multiplied by a million do not fit in 64 bits, and a wrapped
  // product could evict groups.
  const std::vector<WindowCase> cases = {
      {"60 s to 30 s evicts the oldest groups at once", 60, 62, 30, 30, 0, 30},
      {"30 s to 60 s evicts nothing, then the ring grows", 30, 32, 60, 30, 10, 40},
      {"down to 0 s keeps the newest closed group", 30, 32, 0, 1, 3, 1},
      {"a window too large to count in microseconds keeps everything", 5, 7, std::numeric_limits<std::uint64_t>::max(),
       5, 20, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GopRingBuffer ring(c.window_s);
    push_all(ring, groups(c.groups_pushed));
    ring.set_ring_window(c.new_window_s);
    // Checked before anything else is pushed, so the eviction must happen in the window change
    // itself and not at the next key frame.
    EXPECT_EQ(ring.snapshot_ring().gops.size(), c.gops_after_change);
    expect_consistent(ring);
    // Numbering continues where the first batch stopped, so the timeline has no gap or overlap.
    push_all(ring, groups(c.groups_after, c.groups_pushed));
    EXPECT_EQ(ring.snapshot_ring().gops.size(), c.gops_at_end);
    expect_consistent(ring);
  }
}

struct AudioCase {
  const char* label;
  std::uint64_t window_s;
  std::vector<std::uint64_t> pushed_pts;
  // In the order of arrival, not sorted by time: the late chunk at 2 s stays behind the one at 10
  // s.
  std::vector<std::uint64_t> kept_pts;
};

TEST(GopRingBuffer, AudioRetentionTable) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The cutoff is the newest time minus the window and 4 s. In the first row 40 - 34 = 6 s, so the
  // chunk at 5,999,999 goes and the one at 6,000,000 stays. In the saturation row, window plus 4 s
  // exceeds 64 bits; wrapped, it would come to about 3.4 s and the chunk at 0 would be lost.
  const std::vector<AudioCase> cases = {
      {"window plus 4 s from the newest chunk; the chunk at the cutoff stays", 30,
       {5'999'999, 6'000'000, 20'000'000, 40'000'000}, {6'000'000, 20'000'000, 40'000'000}},
      {"chunks younger than window plus 4 s remove nothing", 30, {0, kSecond, 34 * kSecond},
       {0, kSecond, 34 * kSecond}},
      {"a window of 0 s keeps 4 s of audio", 0, {0, kSecond, 5 * kSecond}, {kSecond, 5 * kSecond}},
      {"the sum saturates instead of wrapping", kMax / kSecond, {0, kMax - 1}, {0, kMax - 1}},
      {"a late chunk older than the front removes nothing behind it", 0, {10 * kSecond, 2 * kSecond},
       {10 * kSecond, 2 * kSecond}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GopRingBuffer ring(c.window_s);
    // Each chunk is one byte longer than the last, so the byte total shows whether the right ones
    // were subtracted. In the first row the 1-byte chunk goes and 2 + 3 + 4 = 9 bytes remain.
    std::uint64_t size = 1;
    for (std::uint64_t pts : c.pushed_pts) {
      ring.push_audio_chunk({.data = share_bytes(Bytes(size++, 0)), .pts_us = pts, .frames = 1024});
    }
    const RingSnapshot snap = ring.snapshot_ring();
    std::vector<std::uint64_t> kept;
    std::uint64_t bytes = 0;
    for (const AudioChunk& chunk : snap.audio) {
      kept.push_back(chunk.pts_us);
      bytes += byte_length(chunk.data);
    }
    EXPECT_EQ(kept, c.kept_pts);
    EXPECT_EQ(ring.totals().audio_bytes, bytes);
  }
}

// The tag goes into both parameter sets, so a test can tell which call the stored headers came
// from.
CodecHeaders headers_of(std::uint8_t tag, std::uint16_t width) {
  return {.sps = {0x67, tag}, .pps = {0x68, tag}, .width = width, .height = 720};
}

TEST(GopRingBuffer, HeadersKeepTheLatestAndArriveBeforeVideo) {
  GopRingBuffer ring(30);
  EXPECT_FALSE(ring.snapshot_ring().headers);
  ring.set_codec_headers(headers_of(1, 1280));
  // The second call replaces the whole set, and neither call needs a video unit in the ring first.
  ring.set_codec_headers(headers_of(2, 1920));
  const auto headers = ring.snapshot_ring().headers;
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->sps, (Bytes{0x67, 2}));
  EXPECT_EQ(headers->pps, (Bytes{0x68, 2}));
  EXPECT_EQ(headers->width, 1920);
  EXPECT_EQ(headers->height, 720);
}

TEST(GopRingBuffer, ClearDropsTheVideoAndKeepsAudioHeadersWindowAndBitrate) {
  GopRingBuffer ring(10);
  ring.set_codec_headers(headers_of(3, 1280));
  ring.set_audio_bitrate_bps(128'000);
  // Leaves four closed groups and an open one, so clearing has both kinds to drop.
  push_all(ring, groups(5));
  ring.push_audio_chunk({.data = share_bytes(Bytes(300, 0)), .pts_us = kSecond, .frames = 1024});

  ring.clear_ring();
  RingSnapshot snap = ring.snapshot_ring();
  EXPECT_TRUE(snap.gops.empty());
  ASSERT_EQ(snap.audio.size(), 1u);
  EXPECT_EQ(snap.audio[0].pts_us, kSecond);
  EXPECT_FALSE(snap.open);
  ASSERT_TRUE(snap.headers);
  EXPECT_EQ(snap.headers->sps, (Bytes{0x67, 3}));
  EXPECT_EQ(snap.audio_bitrate_bps, 128'000u);
  const RingTotals totals = ring.totals();
  EXPECT_EQ(totals.total_us, 0u);
  EXPECT_EQ(totals.total_bytes, 0u);
  EXPECT_EQ(totals.audio_bytes, 300u);
  EXPECT_EQ(totals.window_us, 10 * kSecond);

  // After clearing, the ring waits for a key frame as a new one does: a unit that depends on
  // dropped frames must not open a group.
  ring.push_video_unit(unit_of({6 * kSecond, 1000, false}));
  EXPECT_FALSE(ring.snapshot_ring().open);
  ring.push_video_unit(unit_of({7 * kSecond, 1000, true}));
  EXPECT_TRUE(ring.snapshot_ring().open);
}

TEST(GopRingBuffer, NewRingStartsEmptyAt192kbps) {
  const auto ring = new_gop_ring_buffer(45);
  const RingSnapshot snap = ring->snapshot_ring();
  EXPECT_TRUE(snap.gops.empty() && snap.audio.empty() && !snap.open && !snap.headers);
  // The bitrate that a snapshot reports until set_audio_bitrate_bps is called.
  EXPECT_EQ(snap.audio_bitrate_bps, 192'000u);
  EXPECT_EQ(ring->totals().window_us, 45 * kSecond);
}

// A snapshot shares the ring's groups and payloads, and keeps them after the ring evicts them.
TEST(GopRingBuffer, SnapshotSharesPayloadsAndOutlivesEviction) {
  GopRingBuffer ring(4);
  EncodedVideoUnit key = unit_of({0, kSecond, true});
  // The address is taken before the unit is moved away; finding it again in a snapshot proves that
  // the payload was shared and not copied.
  const Bytes* payload = key.data.get();
  ring.push_video_unit(std::move(key));
  AudioChunk chunk{.data = share_bytes(Bytes(10, 1)), .pts_us = 0, .frames = 1024};
  const Bytes* chunk_payload = chunk.data.get();
  ring.push_audio_chunk(std::move(chunk));
  const RingSnapshot early = ring.snapshot_ring();
  ASSERT_TRUE(early.open);
  EXPECT_EQ(early.open->units.front().data.get(), payload);
  EXPECT_EQ(early.audio.front().data.get(), chunk_payload);

  // The key frame at 4 s closes the fourth one-second group. The total is exactly the 4 s window,
  // so the group at 0 s is still there.
  push_all(ring, groups(3, 1) + std::vector<Push>{{4 * kSecond, kSecond, true}, {5 * kSecond, 1000, false}});
  const RingSnapshot cut = ring.snapshot_ring();
  ASSERT_EQ(cut.gops.size(), 4u);
  EXPECT_EQ(cut.gops.front()->units.front().data.get(), payload);
  const RingSnapshot again = ring.snapshot_ring();
  // Two snapshots point to the same closed group objects. For the open group below, just the
  // payload is compared.
  for (std::size_t i = 0; i < cut.gops.size(); ++i) EXPECT_EQ(cut.gops[i].get(), again.gops[i].get());
  ASSERT_TRUE(cut.open);
  EXPECT_EQ(cut.open->units.size(), 2u);
  EXPECT_EQ(cut.open->units.back().data.get(), again.open->units.back().data.get());

  push_all(ring, groups(3, 6));  // evicts the group at 0 s from the ring
  // The groups from 0 to 3 s have left the ring, while `cut` still owns them.
  EXPECT_EQ(ring.snapshot_ring().gops.front()->start_us, 4 * kSecond);
  EXPECT_EQ(cut.gops.front()->start_us, 0u);
  EXPECT_EQ(cut.gops.front()->units.front().data.get(), payload);
  // Reading through the raw pointer is valid because snapshots still held here keep the payload
  // alive after the ring lets go of it.
  EXPECT_EQ(*payload, Bytes(kUnitBytes, 0xAB));
}

struct CutCase {
  const char* label;
  std::uint64_t start_us;
  std::vector<std::uint64_t> kept_starts;
};

TEST(GopRingBuffer, RetainGopsFromTable) {
  GopRingBuffer ring(30);
  // The fifth key frame serves to close the fourth group. Its own group stays open and so is not
  // in the list being cut.
  push_all(ring, groups(4) + groups(1, 4));  // closed: [0,1) [1,2) [2,3) [3,4) s
  // A group is kept when its end is at or after the start. With a start of 2,000,000 the group
  // from 1 s to 2 s stays; with 2,000,001 it goes.
  const std::vector<CutCase> cases = {
      {"from 0 keeps every group", 0, {0, kSecond, 2 * kSecond, 3 * kSecond}},
      {"a group ending at the start is kept", 2 * kSecond, {kSecond, 2 * kSecond, 3 * kSecond}},
      {"a group ending a microsecond before the start is dropped", 2 * kSecond + 1, {2 * kSecond, 3 * kSecond}},
      {"a start past every group keeps none", 5 * kSecond, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<SharedGop> kept = retain_gops_from(ring.snapshot_ring().gops, c.start_us);
    std::vector<std::uint64_t> starts;
    for (const SharedGop& gop : kept) starts.push_back(gop->start_us);
    EXPECT_EQ(starts, c.kept_starts);
  }
}

// Snapshots taken while the encoder and the mixer push always see whole, consistent groups.
TEST(GopRingBuffer, SnapshotsDuringPushesSeeWholeGroups) {
  // With one-second groups, a 2 s window holds at most two closed ones.
  GopRingBuffer ring(2);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t s = 0; s < 300; ++s) {
      push_all(ring, groups(1, s));
      ring.push_audio_chunk({.data = share_bytes(Bytes(8, 0)), .pts_us = s * kSecond, .frames = 1024});
    }
    done = true;
  });
  // Ends when the writer is done or after 2000 snapshots, so the loop is bounded either way.
  for (int i = 0; i < 2000 && !done; ++i) {
    const RingSnapshot snap = ring.snapshot_ring();
    // A third group would mean that the snapshot fell between closing a group and evicting the
    // oldest, which the ring must do as one step.
    EXPECT_LE(snap.gops.size(), 2u);
    for (const SharedGop& gop : snap.gops) ASSERT_TRUE(gop->units.front().is_keyframe);
  }
  // Joined first, because the consistency check compares two separate reads of the ring.
  writer.join();
  expect_consistent(ring);
}

}  // namespace
}  // namespace orvex::replay
