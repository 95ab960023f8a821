// The stand-in of AMD's media runtime (amfrt64.dll): a factory, contexts bound to a
// Direct3D 11 device, the H.264 encoder component configured by named properties, NV12
// surfaces wrapping textures, and an input queue that is encoded when output is asked
// for, as the asynchronous hardware encoder does: a submitted surface (and the texture
// it wraps) is read only at QueryOutput, and released after that. Every call asks the
// host for an injected failure under its own name first ("SetProperty(<name>)" for
// properties); an injected AMF_OK for a call that hands back an object reports success
// without the object.
//
// Threading: a context and its component are used by one thread at a time.
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "platform/amf_api.h"
#include "platform/sim/drivers/h264_core.hpp"
#include "platform/sim/drivers/host_link.hpp"

// Implements an H.264 encoder runtime behind C function tables, on top of H264Core and the host's
// texture access. AMFInit hands out the factory, the factory makes contexts and components, and a
// context that has a device wraps textures as surfaces. A component collects properties, opens its
// core in Init, queues surfaces in SubmitInput and encodes the oldest one per QueryOutput.
// Buffers, surfaces, components and contexts start with their C base, so the pointer a caller
// holds can be cast back to the struct, and each carries a reference count that starts at 1.
#define ORVEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace orvex::sim_driver {
namespace {

constexpr std::size_t kInputQueueDepth = 16;
constexpr const char* kEncoderId = "AMFVideoEncoderVCE_AVC";

// A null text gives an empty string, and a character outside ASCII becomes '?', which occurs in no
// key or id used here.
std::string ascii_of(const amf_wchar* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

// Runs a call body with the injected failure of `call` answered first and any exception
// turned into a result: nothing may unwind into the caller.
template <class Body>
AMF_RESULT guarded(const char* call, Body&& body) noexcept {
  try {
    // The injected code returns before the body runs, so the body's side effects do not happen
    // either, not even for an injected AMF_OK.
    if (auto code = injected_failure(call)) return *code;
    return body();
  } catch (const std::bad_alloc&) {
    return AMF_OUT_OF_MEMORY;
  } catch (...) {
    return AMF_FAIL;
  }
}

// The same for SetProperty, whose failures are injected per property name:
// `apply(key)` with the name as ASCII.
template <class Apply>
AMF_RESULT guarded_property(const amf_wchar* name, Apply&& apply) noexcept {
  // guarded() already catches what apply throws; this outer try is for building the two strings,
  // which happens before that call and can run out of memory.
  try {
    const std::string key = ascii_of(name);
    const std::string call = "SetProperty(" + key + ")";
    return guarded(call.c_str(), [&] { return apply(key); });
  } catch (...) {
    return AMF_OUT_OF_MEMORY;
  }
}

// ---- buffer ----------------------------------------------------------------------

struct Buffer {
  AMFBuffer base;
  std::atomic<long> refs{1};
  std::vector<std::uint8_t> bytes;
};
long buffer_release(AMFBuffer* self) {
  auto* b = reinterpret_cast<Buffer*>(self);
  const long left = --b->refs;
  if (left == 0) delete b;
  return left;
}
void* buffer_native(AMFBuffer* self) {
  auto* b = reinterpret_cast<Buffer*>(self);
  return b->bytes.empty() ? nullptr : b->bytes.data();
}
std::uint64_t buffer_size(AMFBuffer* self) { return reinterpret_cast<Buffer*>(self)->bytes.size(); }
// Filled by position, so the entries must keep the member order of AMFBufferVtbl; the same goes
// for the other tables.
constexpr AMFBufferVtbl kBufferVtbl = {buffer_release, buffer_native, buffer_size};

// ---- surface ---------------------------------------------------------------------

struct Surface {
  AMFSurface base;
  std::atomic<long> refs{1};
  void* texture = nullptr;
  // Kept as a plain pointer without a reference, so the observer must outlive the surface.
  AMFSurfaceObserver* observer = nullptr;
  bool force_idr = false;
};
long surface_acquire(AMFSurface* self) { return ++reinterpret_cast<Surface*>(self)->refs; }
long surface_release(AMFSurface* self) {
  auto* s = reinterpret_cast<Surface*>(self);
  const long left = --s->refs;
  if (left != 0) return left;
  // The observer is told while the surface is still allocated and still holds its texture; only
  // then is the texture reference given back and the memory freed.
  if (s->observer) s->observer->pVtbl->OnSurfaceDataRelease(s->observer, self);
  texture_release(s->texture);
  delete s;
  return 0;
}
AMF_RESULT surface_set_property(AMFSurface* self, const amf_wchar* name, AMFVariantStruct value) {
  return guarded_property(name, [&](const std::string& key) -> AMF_RESULT {
    if (key != "ForcePictureType") return AMF_NOT_FOUND;
    if (value.type != AMF_VARIANT_INT64) return AMF_INVALID_ARG;
    reinterpret_cast<Surface*>(self)->force_idr = value.int64Value == AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR;
    return AMF_OK;
  });
}
constexpr AMFSurfaceVtbl kSurfaceVtbl = {surface_acquire, surface_release, surface_set_property};

// ---- component -------------------------------------------------------------------

struct Component {
  AMFComponent base;
  std::atomic<long> refs{1};
  std::map<std::string, AMFVariantStruct> properties;
  std::unique_ptr<H264Core> core;
  std::deque<Surface*> queue;  // submitted, not yet encoded; each holds a reference
  // Goes up with each picture handed to the core and is not set back by ReInit or Terminate, so
  // timestamps keep rising across a restart.
  std::int64_t pts = 0;
  bool force_idr = false;  // re-initialised: the stream starts again with an IDR picture

  // Releasing may drop the last reference to a surface, so its observer can be called from in
  // here.
  void drop_queue() {
    for (auto* s : queue) surface_release(&s->base);
    queue.clear();
  }
};

// The value kind each property takes.
struct PropertyKind {
  const char* name;
  std::int32_t type;
};
// A name missing from this table gives AMF_NOT_FOUND. The type check is what lets int_property
// read int64Value without looking at the type, so a property read that way must be listed as
// AMF_VARIANT_INT64.
constexpr PropertyKind kProperties[] = {
    {"Usage", AMF_VARIANT_INT64},           {"FrameSize", AMF_VARIANT_SIZE},
    {"FrameRate", AMF_VARIANT_RATE},        {"RateControlMethod", AMF_VARIANT_INT64},
    {"TargetBitrate", AMF_VARIANT_INT64},   {"PeakBitrate", AMF_VARIANT_INT64},
    {"IDRPeriod", AMF_VARIANT_INT64},       {"BPicturesPattern", AMF_VARIANT_INT64},
    {"HeaderInsertionSpacing", AMF_VARIANT_INT64}, {"LowLatencyInternal", AMF_VARIANT_BOOL},
};

long component_release(AMFComponent* self) {
  auto* c = reinterpret_cast<Component*>(self);
  const long left = --c->refs;
  if (left == 0) {
    c->drop_queue();
    delete c;
  }
  return left;
}

AMF_RESULT component_set_property(AMFComponent* self, const amf_wchar* name, AMFVariantStruct value) {
  return guarded_property(name, [&](const std::string& key) -> AMF_RESULT {
    for (const auto& p : kProperties) {
      if (key != p.name) continue;
      if (value.type != p.type) return AMF_INVALID_ARG;
      // Only stored here; the core sees the value at the next Init or ReInit, when settings_of
      // reads the map.
      reinterpret_cast<Component*>(self)->properties[key] = value;
      return AMF_OK;
    }
    return AMF_NOT_FOUND;
  });
}

std::int64_t int_property(const Component& c, const char* name, std::int64_t fallback) {
  auto it = c.properties.find(name);
  return it == c.properties.end() ? fallback : it->second.int64Value;
}

// The core's settings from the properties set so far, or false when they make no stream.
bool settings_of(const Component& c, std::int32_t width, std::int32_t height, H264Settings& out) {
  if (width <= 0 || height <= 0) return false;
  auto rate = c.properties.find("FrameRate");
  // The division drops the fraction: 60/1 gives 60 and 30000/1001 gives 29. An unset rate or a
  // denominator of 0 gives 30. A result of 0, as from 1/2, passes here and is refused by
  // H264Core::start.
  const std::uint32_t fps = rate == c.properties.end() || rate->second.rateValue.den == 0
                                ? 30
                                : rate->second.rateValue.num / rate->second.rateValue.den;
  if (int_property(c, "BPicturesPattern", 0) != 0) return false;  // this encoder makes no B pictures
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.fps = fps;
  out.bitrate_bps = static_cast<std::uint32_t>(int_property(c, "TargetBitrate", 20'000'000));
  // Without an IDRPeriod the GOP is as many pictures as fps, one second of stream.
  out.gop = static_cast<std::uint32_t>(int_property(c, "IDRPeriod", fps));
  const bool ultra_low_latency = int_property(c, "Usage", 0) == AMF_VIDEO_ENCODER_USAGE_ULTRA_LOW_LATENCY;
  out.speed = ultra_low_latency ? Speed::UltraFast : Speed::Fast;
  out.zero_latency = true;
  return true;
}

AMF_RESULT component_init(AMFComponent* self, std::int32_t format, std::int32_t width, std::int32_t height) {
  return guarded("Init", [&]() -> AMF_RESULT {
    auto* c = reinterpret_cast<Component*>(self);
    // An open core has to be terminated before another Init. After a failed open the core is still
    // null, so Init can be tried again with other properties.
    if (c->core) return AMF_ALREADY_INITIALIZED;
    if (format != AMF_SURFACE_NV12) return AMF_INVALID_FORMAT;
    H264Settings settings;
    if (!settings_of(*c, width, height, settings)) return AMF_INVALID_ARG;
    c->core = H264Core::open(settings, row_converter());
    return c->core ? AMF_OK : AMF_INVALID_ARG;
  });
}

AMF_RESULT component_reinit(AMFComponent* self, std::int32_t width, std::int32_t height) {
  return guarded("ReInit", [&]() -> AMF_RESULT {
    auto* c = reinterpret_cast<Component*>(self);
    if (!c->core) return AMF_NOT_INITIALIZED;
    H264Settings settings;
    // Checked before the queue is dropped, so settings refused here leave the submitted surfaces
    // in place.
    if (!settings_of(*c, width, height, settings)) return AMF_INVALID_ARG;
    c->drop_queue();
    if (!c->core->reconfigure(settings)) return AMF_INVALID_ARG;
    // reconfigure() keeps the running encoder when the settings are unchanged, so the IDR picture
    // has to be asked for here.
    c->force_idr = true;
    return AMF_OK;
  });
}

// The properties stay set, so a later Init can open a core without setting them again.
AMF_RESULT component_terminate(AMFComponent* self) {
  return guarded("AMFComponent::Terminate", [&]() -> AMF_RESULT {
    auto* c = reinterpret_cast<Component*>(self);
    c->drop_queue();
    c->core.reset();
    return AMF_OK;
  });
}

AMF_RESULT component_submit(AMFComponent* self, AMFSurface* surface) {
  return guarded("SubmitInput", [&]() -> AMF_RESULT {
    auto* c = reinterpret_cast<Component*>(self);
    if (!c->core) return AMF_NOT_INITIALIZED;
    if (!surface) return AMF_INVALID_POINTER;
    if (c->queue.size() >= kInputQueueDepth) return AMF_REPEAT;  // full: submit again later
    // The queue's own reference keeps the surface and its texture alive if the caller releases its
    // one before asking for output. It is taken after the checks, so a refused surface, such as
    // the 17th in a full queue, keeps its count.
    surface_acquire(surface);
    c->queue.push_back(reinterpret_cast<Surface*>(surface));
    return AMF_OK;
  });
}

// Encodes the oldest queued surface into a new buffer.
AMF_RESULT encode_next(Component& c, AMFBuffer** out) {
  Surface* s = c.queue.front();
  c.queue.pop_front();
  // The texture is looked up now, not at submission. It may be larger than the stream, as
  // 1920x1088 is for 1920x1080, but a smaller one is refused.
  auto view = texture_view(s->texture);
  const auto& settings = c.core->settings();
  AMF_RESULT result = AMF_OK;
  auto buffer = std::make_unique<Buffer>();
  buffer->base.pVtbl = &kBufferVtbl;
  AccessUnit unit;
  if (!view || view->format != ORVEX_TEXTURE_NV12 || view->width < settings.width || view->height < settings.height) {
    result = AMF_INVALID_FORMAT;
  } else if (!c.core->encode(Picture{view->data, view->uv, view->pitch, false}, c.pts++, s->force_idr || c.force_idr,
                             unit)) {
    result = AMF_FAIL;
  } else {
    // Cleared only after a success, so when an encode fails the next picture still gets the IDR
    // request.
    c.force_idr = false;
  }
  // Runs on failure as well: the surface has left the queue and is not tried again.
  surface_release(&s->base);
  if (result != AMF_OK) return result;
  buffer->bytes = std::move(unit.bytes);
  *out = &buffer.release()->base;
  return AMF_OK;
}

AMF_RESULT component_query(AMFComponent* self, AMFBuffer** data) {
  // Cleared outside guarded(), so that an injected result, even AMF_OK, leaves null and not a
  // stale pointer. The creating functions below do the same.
  if (data) *data = nullptr;
  return guarded("QueryOutput", [&]() -> AMF_RESULT {
    auto* c = reinterpret_cast<Component*>(self);
    if (!data) return AMF_INVALID_POINTER;
    if (!c->core) return AMF_NOT_INITIALIZED;
    if (c->queue.empty()) return AMF_REPEAT;
    return encode_next(*c, data);
  });
}

constexpr AMFComponentVtbl kComponentVtbl = {component_release, component_set_property, component_init,
                                             component_reinit, component_terminate, component_submit,
                                             component_query};

// ---- context ---------------------------------------------------------------------

struct Context {
  AMFContext base;
  std::atomic<long> refs{1};
  void* device = nullptr;
};

long context_release(AMFContext* self) {
  auto* c = reinterpret_cast<Context*>(self);
  const long left = --c->refs;
  if (left == 0) delete c;
  return left;
}

AMF_RESULT context_terminate(AMFContext* self) {
  return guarded("AMFContext::Terminate", [&]() -> AMF_RESULT {
    // Wrapping textures and creating components fail from here until InitDX11 runs again; existing
    // surfaces and components are untouched.
    reinterpret_cast<Context*>(self)->device = nullptr;
    return AMF_OK;
  });
}

AMF_RESULT context_init_dx11(AMFContext* self, void* device, std::int32_t version) {
  return guarded("InitDX11", [&]() -> AMF_RESULT {
    if (!device) return AMF_INVALID_ARG;
    if (version != AMF_DX11_0) return AMF_NOT_SUPPORTED;
    reinterpret_cast<Context*>(self)->device = device;
    return AMF_OK;
  });
}

AMF_RESULT context_wrap_texture(AMFContext* self, void* texture, AMFSurface** surface, AMFSurfaceObserver* observer) {
  if (surface) *surface = nullptr;
  return guarded("CreateSurfaceFromDX11Native", [&]() -> AMF_RESULT {
    if (!surface) return AMF_INVALID_POINTER;
    if (!reinterpret_cast<Context*>(self)->device) return AMF_NOT_INITIALIZED;
    auto view = texture_view(texture);
    if (!view) return AMF_INVALID_ARG;
    if (view->format != ORVEX_TEXTURE_NV12) return AMF_INVALID_FORMAT;
    auto* s = new Surface{};
    s->base.pVtbl = &kSurfaceVtbl;
    s->texture = texture;
    s->observer = observer;
    // Pairs with the texture_release in surface_release. It comes after the checks and the
    // allocation, so a failure in those leaves no reference behind.
    texture_add_ref(texture);
    *surface = &s->base;
    return AMF_OK;
  });
}

constexpr AMFContextVtbl kContextVtbl = {context_release, context_terminate, context_init_dx11, context_wrap_texture};

// ---- factory ---------------------------------------------------------------------

AMF_RESULT factory_create_context(AMFFactory*, AMFContext** context) {
  if (context) *context = nullptr;
  return guarded("CreateContext", [&]() -> AMF_RESULT {
    if (!context) return AMF_INVALID_POINTER;
    auto* c = new Context{};
    c->base.pVtbl = &kContextVtbl;
    *context = &c->base;
    return AMF_OK;
  });
}

AMF_RESULT factory_create_component(AMFFactory*, AMFContext* context, const amf_wchar* id, AMFComponent** component) {
  if (component) *component = nullptr;
  return guarded("CreateComponent", [&]() -> AMF_RESULT {
    if (!component || !context) return AMF_INVALID_POINTER;
    if (ascii_of(id) != kEncoderId) return AMF_NOT_FOUND;
    if (!reinterpret_cast<Context*>(context)->device) return AMF_NOT_INITIALIZED;
    // The component keeps no link to the context, which may therefore be released first.
    auto* c = new Component{};
    c->base.pVtbl = &kComponentVtbl;
    *component = &c->base;
    return AMF_OK;
  });
}

constexpr AMFFactoryVtbl kFactoryVtbl = {factory_create_context, factory_create_component};
// One static object without a count: each successful AMFInit that runs its body returns this same
// pointer.
AMFFactory g_factory{&kFactoryVtbl};

}  // namespace
}  // namespace orvex::sim_driver

using namespace orvex::sim_driver;

ORVEX_EXPORT AMF_RESULT AMFInit(uint64_t version, AMFFactory** factory) {
  if (factory) *factory = nullptr;
  return guarded("AMFInit", [&]() -> AMF_RESULT {
    if (!factory) return AMF_INVALID_POINTER;
    if (version > AMF_FULL_VERSION) return AMF_NOT_SUPPORTED;
    *factory = &g_factory;
    return AMF_OK;
  });
}

// The host's failure registry and texture functions reach this library through here, so the loader
// calls it after each load.
ORVEX_EXPORT void OrvexDriverAttach(const OrvexDriverHost* host) { attach_host(host); }
