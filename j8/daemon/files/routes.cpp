/*
 * Builds the state the file handlers share and ties each files route to its handler. Every route
 * bound here goes through with_caller, which puts a FilesCall on the request before the adapter
 * gathers its arguments and runs the lambda. The sources listed in adapt match the lambda's
 * parameters in order, and the lambda passes them on together with the services. Since caller_of
 * is looked up at each request, it may be set on the services after the routes are bound.
 */
#include "j8/daemon/files/routes.hpp"

#include "j8/daemon/files/handlers.hpp"
#include "j8/daemon/files/held_partials.hpp"
#include "j8/daemon/files/paths.hpp"
#include "j8/daemon/files/uploads.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"

namespace j8::daemon::files {

// Leaves relay_only and caller_of unset, so the owner must assign them; without caller_of,
// with_caller adds nothing to a request.
std::shared_ptr<FilesServices> FilesServices::create(std::shared_ptr<const security::ProtectedPaths> protected_paths,
                                                     FilesLimits limits,
                                                     std::filesystem::path data_folder) {
  auto s = std::make_shared<FilesServices>();
  s->protected_paths = std::move(protected_paths);
  s->limits = limits;
  s->uploads = std::make_shared<UploadTable>();
  s->claims = std::make_shared<DestinationClaims>();
  // Must run before data_folder is moved from below. An empty folder stays an empty path here:
  // joined with the name it would become the relative path "uploads.json" in the working
  // directory.
  s->held_partials = std::make_shared<HeldPartials>(data_folder.empty() ? data_folder : data_folder / "uploads.json");
  s->spool_folder = std::move(data_folder);
  // Operations and bytes are bounded by separate Permits, so a few large bundles can use up the
  // byte bound while operation permits are still free, and many small ones the other way round.
  s->chunk_permits = std::make_unique<Permits>(limits.chunk_permits);
  s->bundle_permits = std::make_unique<Permits>(limits.bundle_permits);
  s->bundle_bytes = std::make_unique<Permits>(limits.bundle_bytes);
  s->untar_permits = std::make_unique<Permits>(limits.untar_permits);
  s->untar_bytes = std::make_unique<Permits>(limits.untar_bytes);
  s->tree_permits = std::make_unique<Permits>(limits.tree_permits);
  s->chunk_buffers = std::make_shared<ChunkBuffers>(limits.spare_chunk_bytes, limits.spare_chunk_idle_release);
  return s;
}

namespace {

// Puts the files view of the request's caller on the request before the
// adapter takes it. Keeps the adapter's type, which Router::bind checks.
template <class TypedAdapter>
TypedAdapter with_caller(const Services& services, TypedAdapter adapter) {
  // The old callable is moved into the lambda before the assignment, so the wrapper calls the
  // adapter's own code and not itself. The services are captured by value because the wrapper runs
  // long after this function has returned.
  adapter.call = [s = services, inner = std::move(adapter.call)](http::CallContext& c) {
    // A FilesCall already on the request is kept as it is, with its own resolved path, and
    // caller_of is not asked.
    if (s->caller_of && !c.request.extensions.contains<FilesCall>()) {
      if (auto caller = s->caller_of(c.request)) {
        // The path the guard resolved: the handler opens what the person saw.
        if (const auto* r = c.request.extensions.get<std::shared_ptr<const ResolvedPath>>()) caller->resolved = *r;
        // Inserted only after resolved is filled in, as the caller is moved away here.
        c.request.extensions.insert(std::move(*caller));
      }
    }
    // Runs even when no caller was found, which leaves the missing FilesCall for the adapter to
    // answer.
    return inner(c);
  };
  return adapter;
}

}  // namespace

void bind_files_routes(http::Router& router, std::shared_ptr<FilesServices> services) {
  using namespace http;
  using records::FilePathQuery;
  using records::FilePutQuery;
  using records::FileStatQuery;
  // Only a shorter name: each [s] below copies the shared_ptr it refers to, so the handlers keep
  // the services alive after this parameter is gone.
  auto& s = services;
  router.bind<http::RouteId::files_list>(with_caller(s, adapt<State, Ext<FilesCall>, Query<FilePathQuery>>(
                                               [s](StatePtr, FilesCall c, FilePathQuery q) { return files_list(s, c, q); })));
  router.bind<http::RouteId::files_partial>(with_caller(s, adapt<State, Ext<FilesCall>, Query<FilePathQuery>>(
                                 [s](StatePtr, FilesCall c, FilePathQuery q) { return files_partial(s, c, q); })));
  router.bind<http::RouteId::files_stat>(with_caller(s, adapt<State, Ext<FilesCall>, Query<FileStatQuery>>(
                                               [s](StatePtr, FilesCall c, FileStatQuery q) { return files_stat(s, c, q); })));
  router.bind<http::RouteId::files_tree>(with_caller(s, adapt<State, Ext<FilesCall>, Query<FileStatQuery>>(
                                               [s](StatePtr, FilesCall c, FileStatQuery q) { return files_tree(s, c, q); })));
  router.bind<http::RouteId::files_get>(with_caller(s, adapt<State, Ext<FilesCall>, HeadersIn, Query<FilePathQuery>>(
                                              [s](StatePtr, FilesCall c, Headers h, FilePathQuery q) {
                                                return files_get(s, c, std::move(h), q);
                                              })));
  // The body comes as a reference to the request's source, not as bytes already read, so files_put
  // draws from it itself and does not own it.
  router.bind<http::RouteId::files_put>(with_caller(s, adapt<State, Ext<FilesCall>, Query<FilePutQuery>, HeadersIn, BodyStream>(
                                              [s](StatePtr, FilesCall c, FilePutQuery q, Headers h,
                                                  std::reference_wrapper<BodySource> b) {
                                                return files_put(s, c, q, std::move(h), b.get());
                                              })));
  router.bind<http::RouteId::files_untar>(with_caller(s, adapt<State, Ext<FilesCall>, Query<FilePathQuery>, HeadersIn, BodyStream>(
                                                [s](StatePtr, FilesCall c, FilePathQuery q, Headers h,
                                                    std::reference_wrapper<BodySource> b) {
                                                  return files_untar(s, c, q, std::move(h), b.get());
                                                })));
  router.bind<http::RouteId::files_upload>(with_caller(s, adapt<State, Ext<FilesCall>, Json<records::StartReq>>(
                                                 [s](StatePtr, FilesCall c, records::StartReq b) {
                                                   return files_upload(s, c, std::move(b));
                                                 })));
  // The headers are listed in the adapter and so need a parameter, but files_bundle does not take
  // them.
  router.bind<http::RouteId::files_bundle>(with_caller(s, adapt<State, Ext<FilesCall>, HeadersIn, Json<records::BundleReq>>(
                                                 [s](StatePtr, FilesCall c, Headers, records::BundleReq b) {
                                                   return files_bundle(s, c, std::move(b));
                                                 })));
  // The target string is handed on whole; nothing is parsed out of it at this layer.
  router.bind<http::RouteId::files_upload_finish>(with_caller(s, adapt<State, Ext<FilesCall>, Target, Json<records::FinishReq>>(
                                                        [s](StatePtr, FilesCall c, std::string t, records::FinishReq b) {
                                                          return files_upload_finish(s, c, std::move(t), std::move(b));
                                                        })));
  router.bind<http::RouteId::files_upload_chunk>(with_caller(s, adapt<State, Ext<FilesCall>, Target, HeadersIn, BodyStream>(
                                                       [s](StatePtr, FilesCall c, std::string t, Headers h,
                                                           std::reference_wrapper<BodySource> b) {
                                                         return files_upload_chunk(s, c, std::move(t), std::move(h),
                                                                                   b.get());
                                                       })));
}

}  // namespace j8::daemon::files
