// Clip posters; see clip_posters.hpp.
#include "library/clip_posters.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "library/folders.hpp"
#include "platform/libav.hpp"
#include "replay/clip/mp4_reader.hpp"
#include "runtime/replace_file.hpp"
#include "settings/replay_config.hpp"

namespace orvex::library {
namespace {

namespace clip = replay::clip;

// Samples looked at for the poster's frame at most: searched for the sync sample before its
// time (a quarter second in: 600 samples are 2,400 frames a second), and decoded from there.
constexpr std::uint32_t kMaxDecodedSamples = 600;
// The largest picture decoded: what the recorder writes at most.
constexpr std::uint64_t kMaxPixels = std::uint64_t{settings::kMaxEncodeWidth} * settings::kMaxEncodeHeight;

// libavcodec's table: make_poster loads it before anything here runs.
using platform::av;

// The libav free functions take the address of a pointer so they can null it, and here they null
// the operator's own copy. Freeing the context also frees the extradata that open_decoder() hands
// to it.
struct CodecFree {
  void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
// Freeing a frame drops its reference on the picture data, so a clone made with av_frame_clone
// stays valid after its source has gone.
struct FrameFree {
  void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// The libav error code as text. The buffer has the size libavutil names for this purpose, and the
// result is copied into a string before the buffer goes.
std::string av_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av().av_strerror(code, text.data(), text.size());
  return text.data();
}

// The track's decoder configuration record from its parameter sets, with four-byte NAL
// lengths (what the writers of MP4 clips use).
std::expected<clip::ByteList, std::string> avc_config(const clip::AvcEntry& avc) {
  // The bounds come from the record's layout: the SPS count has five bits (at most 31), the PPS
  // count has one byte (at most 255), and bytes 1 to 3 of the first SPS are read below, which
  // needs a set of at least four bytes.
  if (avc.sps.empty() || avc.pps.empty() || avc.sps.front().size() < 4 || avc.sps.size() > 31 || avc.pps.size() > 255)
    return std::unexpected("the video track has no usable parameter sets");
  const auto& sps = avc.sps.front();
  // Byte 0 of an SPS is its NAL header, and the next three are profile, compatibility flags and
  // level, which the record repeats. 0xFF is six reserved bits and a length size less one of 3,
  // meaning four bytes. The last byte is three reserved bits and the SPS count, so one SPS gives
  // 0xE1.
  clip::ByteList record{1, sps[1], sps[2], sps[3], 0xFF, static_cast<std::uint8_t>(0xE0 | avc.sps.size())};
  // Each set follows its length in two bytes, high byte first: a set of 300 bytes is preceded by
  // 0x01 and 0x2C.
  auto put = [&record](const clip::ByteList& set) {
    record.push_back(static_cast<std::uint8_t>(set.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(set.size()));
    record.insert(record.end(), set.begin(), set.end());
  };
  for (const auto& s : avc.sps) put(s);
  record.push_back(static_cast<std::uint8_t>(avc.pps.size()));
  for (const auto& p : avc.pps) put(p);
  return record;
}

// Opens an H.264 decoder that takes samples as the MP4 stores them, with length prefixes instead
// of start codes. It learns this from the record in extradata, which therefore has to be in place
// before avcodec_open2. An early return frees the context through CodecPtr.
std::expected<CodecPtr, std::string> open_decoder(const clip::AvcEntry& avc) {
  auto record = avc_config(avc);
  if (!record) return std::unexpected(record.error());
  const AVCodec* codec = av().avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return std::unexpected("no H.264 decoder");
  CodecPtr ctx(av().avcodec_alloc_context3(codec));
  if (!ctx) return std::unexpected("out of memory");
  // The context owns this block and frees it with libav's allocator, so it has to come from
  // av_mallocz and not from new. The decoder may read past the end of the record, hence the zeroed
  // padding, which extradata_size leaves out.
  ctx->extradata = static_cast<std::uint8_t*>(av().av_mallocz(record->size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (ctx->extradata == nullptr) return std::unexpected("out of memory");
  std::copy(record->begin(), record->end(), ctx->extradata);
  ctx->extradata_size = static_cast<int>(record->size());
  ctx->thread_count = 1;  // one poster at a time, in the background
  // make_poster() checks the size given in the track's sample entry, but the parameter sets carry
  // their own, so the decoder gets the same limit.
  ctx->max_pixels = kMaxPixels;  // whatever the parameter sets say
  if (int rc = av().avcodec_open2(ctx.get(), codec, nullptr); rc < 0) return std::unexpected(av_text(rc));
  return ctx;
}

// The frame a player shows at `at` (track timescale, from the first frame shown): the last
// one presented at or before it (the first one when none is), decoded from the sync sample
// before it. Presentation starts at the earliest time of the first samples, as a writer's
// edit list for reordered frames makes it start. The samples read take their bytes off
// `budget`.
std::expected<FramePtr, std::string> decode_frame_at(clip::Mp4Reader& reader, std::size_t track,
                                                     AVCodecContext* ctx, std::uint64_t at,
                                                     clip::SampleBudget budget) {
  // With reordered frames the first sample decoded need not be shown at time 0. At a timescale of
  // 90000, samples starting at 0 and 1500 with offsets 3000 and 6000 are shown at 3000 and 7500,
  // so presentation starts at 3000. Sixteen samples are looked at, or fewer when the track ends.
  std::optional<std::int64_t> first_shown;
  for (std::uint32_t n = 1; n <= 16; ++n) {
    auto info = reader.sample_info(track, n);
    if (!info) return std::unexpected(info.error());
    if (!*info) break;
    auto shown_at = static_cast<std::int64_t>((*info)->start) + (*info)->rendering_offset;
    first_shown = std::min(first_shown.value_or(shown_at), shown_at);
  }
  // From here on times are on the track's own clock: 22500 ticks into a track whose first picture
  // is shown at 3000 gives a target of 25500. A negative first time counts as 0.
  const std::uint64_t target = at + static_cast<std::uint64_t>(std::max<std::int64_t>(0, first_shown.value_or(0)));
  // Keeps the last sync sample whose decode time is not past the target, since decoding can begin
  // cleanly only at one. Sample numbers count from 1, and sample 1 is the start when no sync
  // sample is found.
  std::uint32_t start = 1;
  for (std::uint32_t n = 1; n <= kMaxDecodedSamples; ++n) {
    auto info = reader.sample_info(track, n);
    if (!info) return std::unexpected(info.error());
    if (!*info || (*info)->start > target) break;
    if ((*info)->sync) start = n;
  }
  PacketPtr packet(av().av_packet_alloc());
  FramePtr frame(av().av_frame_alloc());
  FramePtr shown;
  if (!packet || !frame) return std::unexpected("out of memory");
  // Takes the decoded frames; true once one lies past the target.
  auto take = [&]() -> std::expected<bool, std::string> {
    for (;;) {
      int rc = av().avcodec_receive_frame(ctx, frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return false;
      if (rc < 0) return std::unexpected(av_text(rc));
      // A frame without a time counts as not past the target, so it can become the candidate but
      // does not end the search.
      bool past = frame->pts != AV_NOPTS_VALUE && frame->pts > static_cast<std::int64_t>(target);
      // The picture already held is the last one at or before the target, so this later one is
      // left out.
      if (past && shown) return true;
      // The clone is a new reference to the same picture data, which lets `frame` be emptied and
      // used for the next receive while `shown` keeps the picture.
      shown.reset(av().av_frame_clone(frame.get()));
      av().av_frame_unref(frame.get());
      if (!shown) return std::unexpected("out of memory");
      // Reached with a late frame only when nothing came before it: the first picture decoded then
      // serves as the poster.
      if (past) return true;
    }
  };
  for (std::uint32_t n = start; n < start + kMaxDecodedSamples; ++n) {
    auto described = reader.sample_info(track, n);
    if (!described) return std::unexpected(described.error());
    if (!*described) break;
    // The sample's description is charged before its bytes are read, so a sample beyond the budget
    // costs no read.
    if (!budget.take(**described)) return std::unexpected(std::string(clip::SampleBudget::kPast));
    auto sample = reader.read_sample(track, n);
    if (!sample) return std::unexpected(sample.error());
    if (!*sample) break;
    const auto& s = **sample;
    if (int rc = av().av_new_packet(packet.get(), static_cast<int>(s.bytes.size())); rc < 0)
      return std::unexpected(av_text(rc));
    std::copy(s.bytes.begin(), s.bytes.end(), packet->data);
    // The decoder carries pts over to the frame it returns, and take() compares that value with
    // the target. Without it no frame would count as past, and decoding would run on to the sample
    // limit or the end of the track.
    packet->dts = static_cast<std::int64_t>(s.info.start);
    packet->pts = packet->dts + s.info.rendering_offset;
    int rc = av().avcodec_send_packet(ctx, packet.get());
    av().av_packet_unref(packet.get());
    // Invalid data in one sample does not end the search, because later samples may still decode.
    // Other errors do end it.
    if (rc < 0 && rc != AVERROR_INVALIDDATA) return std::unexpected(av_text(rc));
    // Taking the waiting frames after every packet also keeps the decoder ready to accept the next
    // one.
    auto done = take();
    if (!done) return std::unexpected(done.error());
    if (*done) return shown;
  }
  // A null packet tells the decoder that the input has ended, so it gives up the frames it still
  // holds back for reordering. A very short clip may yield its pictures only here.
  av().avcodec_send_packet(ctx, nullptr);
  if (auto done = take(); !done) return std::unexpected(done.error());
  if (!shown) return std::unexpected("no frame could be decoded");
  return shown;
}

// Rounds to the nearest integer before clamping: 254.6 becomes 255, and -3.2 becomes 0.
std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// The decoded picture stretched over the poster's size as full-range YCbCr 4:4:4 in JPEG's
// own matrix (BT.601), each poster pixel the average of the source pixels it covers.
std::expected<FramePtr, std::string> poster_picture(const AVFrame& in) {
  const auto format = static_cast<AVPixelFormat>(in.format);
  // The averaging below reads one byte per sample and takes the chroma planes as half size both
  // ways, which holds for these two formats. They share a layout and differ in value range.
  if ((format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) || in.width < 2 || in.height < 2)
    return std::unexpected("the video's pictures are not 8-bit 4:2:0");
  const bool full = format == AV_PIX_FMT_YUVJ420P || in.color_range == AVCOL_RANGE_JPEG;
  // BT.709 where the stream says so (this recorder's clips), else BT.601 as ffmpeg takes it.
  const bool bt601 = in.colorspace != AVCOL_SPC_BT709;
  // The weights of red, green and blue in luma add up to 1, so green follows from the other two:
  // 0.587 for BT.601 and 0.7152 for BT.709.
  const double kr = bt601 ? 0.299 : 0.2126, kb = bt601 ? 0.114 : 0.0722, kg = 1 - kr - kb;
  FramePtr out(av().av_frame_alloc());
  if (!out) return std::unexpected("out of memory");
  out->format = AV_PIX_FMT_YUVJ444P;
  out->width = kPosterWidth;
  out->height = kPosterHeight;
  out->color_range = AVCOL_RANGE_JPEG;
  // The format and size set above decide what this allocates, so they have to come first.
  if (av().av_frame_get_buffer(out.get(), 0) < 0) return std::unexpected("out of memory");
  // The average of plane `p` over the source box of poster pixel (x, y).
  auto average = [&in](int p, int x, int y) {
    // Chroma planes round up for odd sizes: a picture 1081 rows high has 541 chroma rows.
    const int w = p == 0 ? in.width : (in.width + 1) / 2, h = p == 0 ? in.height : (in.height + 1) / 2;
    // For a width of 1920, x = 1 covers luma columns 6 to 11 and chroma columns 3 to 5. A source
    // narrower than the poster would give empty boxes, so a box is at least one pixel wide: at
    // width 160, x = 0 would end at 0 and is made to end at 1. This also keeps the division below
    // from being by zero.
    const int x0 = x * w / kPosterWidth, x1 = std::max(x0 + 1, (x + 1) * w / kPosterWidth);
    const int y0 = y * h / kPosterHeight, y1 = std::max(y0 + 1, (y + 1) * h / kPosterHeight);
    std::uint32_t sum = 0;
    for (int yy = y0; yy < y1; ++yy) {
      const std::uint8_t* row = in.data[p] + static_cast<std::ptrdiff_t>(yy) * in.linesize[p];
      for (int xx = x0; xx < x1; ++xx) sum += row[xx];
    }
    return static_cast<double>(sum) / ((x1 - x0) * (y1 - y0));
  };
  for (int y = 0; y < kPosterHeight; ++y) {
    for (int x = 0; x < kPosterWidth; ++x) {
      double luma = average(0, x, y), cb = average(1, x, y) - 128, cr = average(2, x, y) - 128;
      // Limited range holds luma in 16 to 235 and chroma within 112 of its middle. Stretching maps
      // luma 16 to 0 and 235 to 255, which is the range a JPEG uses.
      if (!full) {
        luma = (luma - 16) * 255 / 219;
        cb = cb * 255 / 224;
        cr = cr * 255 / 224;
      }
      // Goes through RGB because the source's matrix may differ from JPEG's. Red and blue follow
      // from their colour differences, and green is what remains of luma once their shares are
      // taken out.
      const double r = luma + 2 * (1 - kr) * cr, b = luma + 2 * (1 - kb) * cb;
      const double g = (luma - kr * r - kb * b) / kg;
      // Some YCbCr triples lie outside RGB. They are clamped here, before the second matrix, so
      // that one channel's excess does not spread into the three output values.
      const double rc = std::clamp(r, 0.0, 255.0), gc = std::clamp(g, 0.0, 255.0), bc = std::clamp(b, 0.0, 255.0);
      // Rows are found through linesize, since libav may pad them beyond the picture's width.
      out->data[0][y * out->linesize[0] + x] = clamp_byte(0.299 * rc + 0.587 * gc + 0.114 * bc);
      out->data[1][y * out->linesize[1] + x] = clamp_byte(128 - 0.168736 * rc - 0.331264 * gc + 0.5 * bc);
      out->data[2][y * out->linesize[2] + x] = clamp_byte(128 + 0.5 * rc - 0.418688 * gc - 0.081312 * bc);
    }
  }
  return out;
}

// Encodes one picture as a complete JPEG. The size, format and range given to the encoder have to
// match those poster_picture() sets on the frame.
std::expected<clip::ByteList, std::string> encode_jpeg(AVFrame& picture) {
  const AVCodec* codec = av().avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) return std::unexpected("no JPEG encoder");
  CodecPtr ctx(av().avcodec_alloc_context3(codec));
  if (!ctx) return std::unexpected("out of memory");
  ctx->width = kPosterWidth;
  ctx->height = kPosterHeight;
  ctx->pix_fmt = AV_PIX_FMT_YUVJ444P;
  ctx->color_range = AVCOL_RANGE_JPEG;
  // The encoder does not open without a time base, though for a single still its value has no
  // visible effect.
  ctx->time_base = {1, 25};
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  // Fixed quality on the quantizer scale, where lower is finer. The flag above turns it on, and
  // the frame carries the same value.
  ctx->global_quality = FF_QP2LAMBDA * 3;
  ctx->thread_count = 1;
  if (int rc = av().avcodec_open2(ctx.get(), codec, nullptr); rc < 0) return std::unexpected(av_text(rc));
  picture.quality = ctx->global_quality;
  picture.pts = 0;
  if (int rc = av().avcodec_send_frame(ctx.get(), &picture); rc < 0) return std::unexpected(av_text(rc));
  PacketPtr packet(av().av_packet_alloc());
  if (!packet) return std::unexpected("out of memory");
  if (int rc = av().avcodec_receive_packet(ctx.get(), packet.get()); rc < 0) return std::unexpected(av_text(rc));
  return clip::ByteList(packet->data, packet->data + packet->size);
}

// A name for the poster of one file as listed: a hash of its path, size and time.
std::string poster_name(const PosterJob& job) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : fmt::format("{}\n{}\n{}", job.file_path, job.size_bytes, job.modified_unix_ms)) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return fmt::format("{:016x}.jpg", hash);
}

// Whether `name` is one poster_name() makes: a poster, not anything else in the folder
// (a file being written has another name until it is complete).
bool is_poster_name(const std::string& name) {
  // Sixteen hexadecimal digits and the four characters of ".jpg" make 20. The length is tested
  // first, so the range of 16 below exists.
  return name.size() == 20 && name.ends_with(".jpg") &&
         std::all_of(name.begin(), name.begin() + 16, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::filesystem::path posters_folder() { return data_folder() / "posters"; }

// Checks the container, track and picture size before libav is loaded, so files of another kind
// are turned away cheaply. The two helpers decide how the failure is remembered: drain() turns
// unsupported into None and the rest into Failed.
std::expected<void, PosterError> make_poster(const std::filesystem::path& path, std::uint64_t size,
                                             double duration_secs, const std::filesystem::path& out) {
  auto unsupported = [](std::string text) { return std::unexpected(PosterError{true, std::move(text)}); };
  auto failed = [](std::string text) { return std::unexpected(PosterError{false, std::move(text)}); };
  auto source = clip::file_source(path, size);
  if (!source) return unsupported(source.error());
  auto reader = clip::Mp4Reader::open(std::move(*source));
  if (!reader) return unsupported(reader.error());
  const auto& tracks = reader->tracks();
  auto video = std::ranges::find_if(tracks, [](const auto& t) { return t.handler == "vide" && t.avc; });
  if (video == tracks.end() || video->timescale == 0) return unsupported("no H.264 video track");
  if (std::uint64_t{video->avc->width} * video->avc->height > kMaxPixels)
    return unsupported(fmt::format("the video's pictures ({} x {}) are larger than clips are recorded",
                                   video->avc->width, video->avc->height));
  if (auto loaded = platform::libav(); !loaded) return failed(loaded.error());
  auto decoder = open_decoder(*video->avc);
  if (!decoder) return failed(decoder.error());
  // Up to 1.25 s the fifth of the duration is the smaller: a 1 s clip uses 0.2 s, which is tick
  // 18000 at a timescale of 90000. Longer clips use 0.25 s, tick 22500.
  const double at = std::min(0.25, 0.2 * duration_secs);
  auto frame = decode_frame_at(*reader, static_cast<std::size_t>(video - tracks.begin()), decoder->get(),
                               static_cast<std::uint64_t>(at * video->timescale), clip::SampleBudget(size));
  if (!frame) return failed(frame.error());
  auto picture = poster_picture(**frame);
  if (!picture) return unsupported(picture.error());
  auto jpeg = encode_jpeg(**picture);
  if (!jpeg) return failed(jpeg.error());
  std::error_code error;
  std::filesystem::create_directories(out.parent_path(), error);
  if (auto written = runtime::replace_file(out, *jpeg); !written) return failed(written.error().message());
  return {};
}

PosterQueue::PosterQueue(std::filesystem::path folder, Runner run, Made made)
    : folder_(std::move(folder)), run_(std::move(run)), made_(std::move(made)) {}

// Looks at the disk without the lock, settles states and queues under it, then cleans the folder
// and starts the worker with the lock released. `wanted` points into library.clips, so that vector
// must not change size in between.
void PosterQueue::attach(ClipLibrary& library) {
  std::vector<std::pair<SavedClip*, PosterJob>> wanted;
  std::map<std::string, std::filesystem::path> listed;
  for (auto& c : library.clips) {
    if (c.facts.duration_secs <= kPosterMinSecs || ascii_lower(file_extension(c.file_path).value_or("")) != "mp4")
      continue;
    PosterJob job{c.file_path, c.size_bytes, c.modified_unix_ms, c.facts.duration_secs, {}};
    // The name is hashed from the job's other fields, so the poster path can be filled in only
    // once they are set.
    job.poster = folder_ / poster_name(job);
    listed.emplace(c.file_path, job.poster);
    std::error_code error;
    if (std::filesystem::is_regular_file(job.poster, error)) {
      c.poster = SavedClip::Poster::Ready;
      c.poster_path = job.poster.string();
    } else {
      wanted.emplace_back(&c, std::move(job));
    }
  }
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    for (auto& [c, job] : wanted) {
      // Settled results are keyed by poster path, so a clip that failed is not tried again in this
      // run unless its size or time changes.
      auto settled = settled_.find(job.poster);
      c->poster = settled == settled_.end() ? SavedClip::Poster::Pending : settled->second;
      if (settled != settled_.end()) continue;
      // A second listing may come while a poster is still queued or being made. The insert then
      // fails, and the clip is shown as pending without a second job.
      if (queued_.insert(job.poster).second) queue_.push_back(std::move(job));
    }
    // running_ is set under the lock that saw the queue, so two listings at once cannot both start
    // a worker.
    start = !running_ && !queue_.empty();
    running_ = running_ || start;
    listed_ = listed;
  }
  drop_unnamed(listed);
  if (start) run_([this] { drain(); });
}

// Collects the names first and deletes afterwards, so the folder is not changed while it is being
// walked. The lock is held during the deletion because another listing may queue one of these
// posters, and those in queued_ have to stay.
void PosterQueue::drop_unnamed(const std::map<std::string, std::filesystem::path>& listed) {
  std::set<std::filesystem::path> named;
  for (const auto& [clip, poster] : listed) named.insert(poster);
  std::vector<std::filesystem::path> unnamed;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    if (is_poster_name(entry.path().filename().string()) && !named.contains(entry.path()))
      unnamed.push_back(entry.path());
  }
  std::lock_guard lock(mutex_);
  for (const auto& poster : unnamed)
    if (!queued_.contains(poster)) std::filesystem::remove(poster, error);
}

// The poster's name cannot be hashed again once the clip and its size and time are gone, so the
// path comes from the last listing. A poster that was not made yet is no error; one finished after
// this call goes with the next attach().
void PosterQueue::forget(const std::string& clip_path) {
  std::filesystem::path poster;
  {
    std::lock_guard lock(mutex_);
    auto found = listed_.find(clip_path);
    if (found == listed_.end()) return;
    poster = found->second;
    listed_.erase(found);
  }
  std::error_code error;
  std::filesystem::remove(poster, error);
}

void PosterQueue::drain() {
  for (;;) {
    PosterJob job;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        // Cleared under the same lock that found the queue empty. A job added by attach() is thus
        // either seen by this loop or finds running_ false and starts a new worker.
        running_ = false;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Failed stands unless make_poster() returns, so an exception counts as a failure and the loop
    // goes on.
    auto result = SavedClip::Poster::Failed;
    try {
      auto made = make_poster(job.file_path, job.size_bytes, job.duration_secs, job.poster);
      if (made) result = SavedClip::Poster::Ready;
      else if (made.error().unsupported) result = SavedClip::Poster::None;
    } catch (const std::exception&) {
      // A clip that cannot be read keeps no poster; the others still get theirs.
    }
    {
      std::lock_guard lock(mutex_);
      // The path stays in queued_ until here, which keeps drop_unnamed() from deleting it and
      // attach() from queuing it twice while it is made.
      queued_.erase(job.poster);
      // A ready poster is not recorded, because attach() recognises it by its file. If that file
      // disappears, the poster is made again.
      if (result != SavedClip::Poster::Ready) settled_.emplace(job.poster, result);
    }
    // Called without the lock, so the callback can call back into this queue without a deadlock.
    made_(job, result);
  }
}

}  // namespace orvex::library
