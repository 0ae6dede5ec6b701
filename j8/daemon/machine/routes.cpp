/*
 * Connects the machine services to the router and turns their results into JSON answers, most with
 * a note for the audit log. Handlers that may block move that work to the blocking pool and then
 * build the answer from the result. Services are held through shared pointers copied into the
 * handlers, so they stay alive while a request is suspended.
 */
#include "j8/daemon/machine/routes.hpp"

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/router.hpp"
#include "j8/daemon/machine/awake.hpp"
#include "j8/daemon/machine/wake.hpp"
#include "j8/daemon/machine/permissions.hpp"

namespace j8::daemon::machine {
namespace {

namespace asio = boost::asio;
using http::adapt;
using http::Json;
using http::State;
using http::StatePtr;

// The note travels in the response's extensions, apart from the JSON body the client receives.
template <class T>
j8::http::Response with_note(const T& record, std::string note) {
  auto r = j8::http::Response::json(200, json::to_value(record));
  r.extensions.insert(j8::http::AuditNote{std::move(note)});
  return r;
}

asio::awaitable<j8::http::Response> awake_get(std::shared_ptr<AwakeService> awake) {
  AwakeStatus s = awake->status();
  co_return with_note(s, awake_get_note(s));
}

// Stores the request first, then evaluates at once, so the answer shows the new hold state. A
// refused body throws from apply_put before anything is evaluated.
asio::awaitable<j8::http::Response> awake_put(std::shared_ptr<AwakeService> awake, AwakePutBody body) {
  awake->apply_put(body, std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()));
  // Reading the battery and taking the hold can both wait, hence the blocking pool. The clock is
  // read after the battery, so an expiry is judged by the current time.
  auto step = [awake] {
    auto reading = awake->read_battery();
    awake->evaluate(std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()), reading);
  };
  co_await async::run_blocking(std::move(step));
  AwakeStatus s = awake->status();
  co_return with_note(s, awake_put_note(body, s));
}

asio::awaitable<j8::http::Response> post_wake(std::shared_ptr<MachineServices> s, WakeBody body) {
  auto send = [s, body] {
    // Without an interface source the list is empty and the send is still attempted.
    auto list = s->lan_interfaces ? s->lan_interfaces() : std::vector<device_records::LanEntry>{};
    return send_wake_on_lan(body.mac, body.broadcast, list);
  };
  WakeAnswer answer = co_await async::run_blocking(std::move(send));
  co_return with_note(answer, wake_note(answer));
}

// The route id is a template argument, so each HTTP method needs its own instantiation; all of
// them share one proxy.
template <http::RouteId id>
void bind_code_route(http::Router& router, const std::shared_ptr<MachineServices>& s) {
  auto proxy = s->code;
  router.bind<id>(adapt<State, http::Ext<state::Caller>, http::WholeRequest>(
      [proxy](StatePtr, state::Caller caller, j8::http::Request& request) {
        return code_proxy_handler(proxy, std::move(caller), request);
      }));
}

asio::awaitable<j8::http::Response> get_doctor(std::shared_ptr<MachineServices> s) {
  DoctorInputs in = s->doctor_inputs ? s->doctor_inputs() : DoctorInputs{};
  // The live stay-awake state replaces whatever doctor_inputs supplied; without the service, that
  // value stands.
  if (s->awake) {
    AwakeStatus a = s->awake->status();
    in.awake = AwakeFacts{a.enabled, a.active};
  }
  auto checks = co_await collect_checks(std::move(in));
  auto r = j8::http::Response::json(200, doctor_report(checks));
  r.extensions.insert(j8::http::AuditNote{"doctor: " + std::string(status_display_name(overall_status(checks)))});
  co_return r;
}

asio::awaitable<j8::http::Response> update_route(std::shared_ptr<UpdateHooks> update) {
  boost::json::object o = co_await update_status(update);
  co_return j8::http::Response::json(200, o);
}

j8::http::Response noted(boost::json::object o, std::string note) {
  auto r = j8::http::Response::json(200, o);
  r.extensions.insert(j8::http::AuditNote{std::move(note)});
  return r;
}

}  // namespace

// Stay-awake, code and update routes are bound only if their service exists at this moment;
// setting one later adds no route. Doctor, permissions and wake are always bound, and the first
// and last read their hooks from the services on each request.
void bind_machine_routes(http::Router& router, std::shared_ptr<MachineServices> services) {
  if (auto awake = services->awake) {
    // The lambda is not itself a coroutine: it passes the pointer by value into one, whose frame
    // then owns a copy.
    router.bind<http::RouteId::awake_get>(adapt<State>([awake](StatePtr) { return awake_get(awake); }));
    router.bind<http::RouteId::awake_put>(adapt<State, Json<AwakePutBody>>(
        [awake](StatePtr, AwakePutBody body) { return awake_put(awake, std::move(body)); }));
  }
  if (services->code) {
    bind_code_route<http::RouteId::code_get>(router, services);
    bind_code_route<http::RouteId::code_post>(router, services);
    bind_code_route<http::RouteId::code_put>(router, services);
    bind_code_route<http::RouteId::code_patch>(router, services);
    bind_code_route<http::RouteId::code_delete>(router, services);
  }
  if (auto update = services->update) {
    router.bind<http::RouteId::update>(adapt<State>([update](StatePtr) -> asio::awaitable<j8::http::Response> {
      return update_route(update);
    }));
  }
  router.bind<http::RouteId::doctor>(adapt<State>([services](StatePtr) { return get_doctor(services); }));
  router.bind<http::RouteId::permissions>(adapt<>([]() -> asio::awaitable<j8::http::Response> {
    co_return noted(permissions_report(), "permissions");
  }));
  router.bind<http::RouteId::permissions_request>(
      adapt<http::Query<PermissionsQuery>>([](PermissionsQuery q) -> asio::awaitable<j8::http::Response> {
        auto o = permissions_request(q);
        // Built before the object is moved into the answer. An unknown `only` has already thrown
        // by then.
        std::string note = "permissions request: " + std::string(o["requested"].as_string());
        co_return noted(std::move(o), std::move(note));
      }));
  router.bind<http::RouteId::wake>(
      adapt<Json<WakeBody>>([services](WakeBody body) { return post_wake(services, std::move(body)); }));
}

}  // namespace j8::daemon::machine
