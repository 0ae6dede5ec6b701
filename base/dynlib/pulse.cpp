// The libpulse functions the audio devices call, each loading its library on
// first use: libpulse pulls in libxcb, D-Bus and a dozen more, which every
// j8 start would pay while only voice sessions talk to an audio server.
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include "base/dynlib/lazy_library.hpp"

namespace {
// Serves the main loop, context, operation and error text functions. Callbacks given to them are
// passed on as plain pointers, so libpulse calls the j8 function directly, with no forwarder in
// between.
constexpr const char* kPulse = "libpulse.so.0";
// The blocking record and playback interface is a library of its own, which itself depends on
// libpulse. The loader shares one copy of libpulse between both handles, whichever is opened
// first.
constexpr const char* kSimple = "libpulse-simple.so.0";
}  // namespace

// The first argument must name the library that exports the function: pa_simple_new looked up in
// kPulse would throw "cannot load libpulse.so.0: ..." although that library did load. Callers meet
// two kinds of failure. A refused connection comes back from pa_simple_new as null with a code in
// *error, which pa_strerror turns into text; a missing library comes as a thrown j8::Error, from
// whichever function is called first.
J8_LAZY_FORWARD(kPulse, pa_mainloop*, pa_mainloop_new, (void), ())
J8_LAZY_FORWARD(kPulse, pa_mainloop_api*, pa_mainloop_get_api, (pa_mainloop * m), (m))
J8_LAZY_FORWARD(kPulse, int, pa_mainloop_iterate, (pa_mainloop * m, int block, int* retval), (m, block, retval))
J8_LAZY_FORWARD(kPulse, void, pa_mainloop_free, (pa_mainloop * m), (m))
J8_LAZY_FORWARD(kPulse, pa_context*, pa_context_new, (pa_mainloop_api * api, const char* name), (api, name))
J8_LAZY_FORWARD(kPulse, int, pa_context_connect,
                (pa_context * c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api),
                (c, server, flags, api))
J8_LAZY_FORWARD(kPulse, pa_context_state_t, pa_context_get_state, (const pa_context* c), (c))
J8_LAZY_FORWARD(kPulse, int, pa_context_errno, (const pa_context* c), (c))
J8_LAZY_FORWARD(kPulse, void, pa_context_disconnect, (pa_context * c), (c))
J8_LAZY_FORWARD(kPulse, void, pa_context_unref, (pa_context * c), (c))
J8_LAZY_FORWARD(kPulse, pa_operation_state_t, pa_operation_get_state, (const pa_operation* o), (o))
J8_LAZY_FORWARD(kPulse, void, pa_operation_unref, (pa_operation * o), (o))
J8_LAZY_FORWARD(kPulse, pa_operation*, pa_context_get_source_info_list,
                (pa_context * c, pa_source_info_cb_t cb, void* userdata), (c, cb, userdata))
J8_LAZY_FORWARD(kPulse, pa_operation*, pa_context_get_sink_info_list,
                (pa_context * c, pa_sink_info_cb_t cb, void* userdata), (c, cb, userdata))
J8_LAZY_FORWARD(kPulse, pa_operation*, pa_context_get_server_info,
                (pa_context * c, pa_server_info_cb_t cb, void* userdata), (c, cb, userdata))
J8_LAZY_FORWARD(kPulse, pa_operation*, pa_context_load_module,
                (pa_context * c, const char* name, const char* argument, pa_context_index_cb_t cb, void* userdata),
                (c, name, argument, cb, userdata))
J8_LAZY_FORWARD(kPulse, const char*, pa_strerror, (int error), (error))
J8_LAZY_FORWARD(kSimple, pa_simple*, pa_simple_new,
                (const char* server, const char* name, pa_stream_direction_t dir, const char* dev,
                 const char* stream_name, const pa_sample_spec* ss, const pa_channel_map* map,
                 const pa_buffer_attr* attr, int* error),
                (server, name, dir, dev, stream_name, ss, map, attr, error))
J8_LAZY_FORWARD(kSimple, int, pa_simple_write, (pa_simple * s, const void* data, size_t bytes, int* error),
                (s, data, bytes, error))
J8_LAZY_FORWARD(kSimple, int, pa_simple_read, (pa_simple * s, void* data, size_t bytes, int* error),
                (s, data, bytes, error))
J8_LAZY_FORWARD(kSimple, void, pa_simple_free, (pa_simple * s), (s))
