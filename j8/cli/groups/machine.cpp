// Argument groups of kill, uninstall, awake, wake, doctor, update,
// cursor-color and service.
#include "j8/cli/groups/rows.hpp"

namespace j8::cli::groups {

template <>
const Table<KillArgs>& table<KillArgs>() {
  using R = KillArgs;
  static const Table<R> t{"KillArgs", {
      choice(&R::action, "action",
             std::vector<Choice<KillAction>>{{"on", KillAction::On, ""}, {"off", KillAction::Off, ""}})
          .positional().value_name("on|off")
          .help("`on` engages the kill switch, `off` releases it. Without it `j8 kill` only shows the "
                "current state and changes nothing. Releasing is an `admin` action: normally only "
                "allowed on the machine itself"),
      arg(&R::all, "all").conflicts_with("device")
          .help("Apply to every online device on the tailnet (including this one)"),
      arg(&R::device, "device").value_name("NAME").help("Apply to this device instead of this machine"),
      arg(&R::off, "off").conflicts_with("action")
          .help("Release the kill switch (the same as `j8 kill off`)"),
  }};
  return t;
}

template <>
const Table<UninstallArgs>& table<UninstallArgs>() {
  using R = UninstallArgs;
  static const Table<R> t{"UninstallArgs", {
      arg(&R::yes, "yes").help("Do not ask first"),
      arg(&R::dry_run, "dry_run").help("Show what would be removed and change nothing"),
      arg(&R::keep_data, "keep_data")
          .help("Keep J8's settings and logs, Z8 Ozez's own folder and the stream host's pairings; "
                "remove the programs, services, keys and sign-ins"),
      arg(&R::files_only, "files_only")
          .help("Remove files only: do not stop services, touch firewall rules, the keystore, system "
                "permissions or the network"),
  }};
  return t;
}

template <>
const Table<AwakeArgs>& table<AwakeArgs>() {
  using R = AwakeArgs;
  static const Table<R> t{"AwakeArgs", {
      arg(&R::state, "state").positional().help("`on` or `off`; omit to show the current state"),
      arg(&R::minutes, "minutes").help("Turn off by itself after this many minutes"),
      signed_in_range(&R::floor, "floor", 0, 255)
          .help("Release the hold when the battery falls below this percentage (5-50)"),
      arg(&R::device, "device").value_name("NAME"),
  }};
  return t;
}

template <>
const Table<WakeArgs>& table<WakeArgs>() {
  using R = WakeArgs;
  static const Table<R> t{"WakeArgs", {
      arg(&R::device, "device").positional()
          .help("The sleeping device (its MAC must be known from an earlier `j8 devices` while it was "
                "online)"),
      arg(&R::mac, "mac").help("Use this MAC address instead of the cached one"),
      arg(&R::force, "force").help("Send even if the device looks online"),
  }};
  return t;
}

template <>
const Table<DoctorArgs>& table<DoctorArgs>() {
  using R = DoctorArgs;
  static const Table<R> t{"DoctorArgs", {
      arg(&R::device, "device").value_name("NAME").help("Check this device instead of this machine"),
      arg(&R::json, "json").help("Print JSON"),
  }};
  return t;
}

template <>
const Table<UpdateArgs>& table<UpdateArgs>() {
  using R = UpdateArgs;
  static const Table<R> t{"UpdateArgs", {
      arg(&R::check, "check").help("Only check; do not download or install"),
      arg(&R::disable_auto, "disable_auto").conflicts_with("enable_auto")
          .help("Stop this machine from updating itself in the background"),
      arg(&R::enable_auto, "enable_auto").help("Turn automatic updates back on"),
      arg(&R::device, "device").value_name("NAME")
          .help("Ask this device what it knows about updates instead (read only)"),
  }};
  return t;
}

template <>
const Table<CursorColorArgs>& table<CursorColorArgs>() {
  using R = CursorColorArgs;
  static const Table<R> t{"CursorColorArgs", {
      arg(&R::color, "color").positional()
          .help("`#RRGGBB` (for example `#3B82F6`), or `default` for J8 orange. Without it, show the "
                "current color"),
  }};
  return t;
}

template <>
const Table<service::Install>& table<service::Install>() {
  using R = service::Install;
  static const Table<R> t{"Install", {
      arg(&R::legacy, "legacy")
          .help("macOS: run this binary from a LaunchAgent even when R8.ara is installed (permissions "
                "are then granted to this binary by hand instead of the single J8 switch)"),
  }};
  return t;
}

template <>
const Table<service::Logs>& table<service::Logs>() {
  using R = service::Logs;
  static const Table<R> t{"Logs", {
      arg(&R::follow, "follow").short_name('f').help("Keep following new output"),
      arg(&R::lines, "lines").short_name('n').default_value("100").help("How many lines to show first"),
  }};
  return t;
}

}  // namespace j8::cli::groups

namespace j8::cli {

J8_CLI_FROM_TABLE(KillArgs)
J8_CLI_FROM_TABLE(UninstallArgs)
J8_CLI_FROM_TABLE(AwakeArgs)
J8_CLI_FROM_TABLE(WakeArgs)
J8_CLI_FROM_TABLE(DoctorArgs)
J8_CLI_FROM_TABLE(UpdateArgs)
J8_CLI_FROM_TABLE(CursorColorArgs)
J8_CLI_FROM_TABLE(service::Install)
J8_CLI_FROM_TABLE(service::Logs)

std::vector<Sub> SubcommandSet<ServiceCommand>::subs() {
  return {
      {"install", "Install and start the background service for the current user"},
      {"uninstall", "Stop and remove the service"},
      {"status", "Show whether the service is installed and running"},
      {"logs", "Show the daemon's log"},
  };
}

}  // namespace j8::cli
