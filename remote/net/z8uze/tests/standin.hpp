// The stand-in coordination service (data/standin_service.py) run for one
// test: started on 127.0.0.1, controlled over its /test/* routes, ended when
// the fixture goes.
#pragma once

#include <unistd.h>

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json/writer.hpp"
#include "base/process/process.hpp"
#include "remote/net/z8uze/http_agent.hpp"

namespace j8::z8uze::testing {

class Standin {
 public:
  Standin() {
    process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/remote/net/z8uze/tests/data/standin_service.py"};
    o.in = process::Stdio::Pipe;
    o.out = process::Stdio::Pipe;
    child_ = process::spawn(o);
    // The script's first output line is taken as the port. Reading blocks until a newline, and end
    // of file or a read error also ends the loop with whatever has arrived.
    std::string line;
    char c;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    url = "http://127.0.0.1:" + line;
  }
  // Closing stdin and signalling the process group come before wait(), which would otherwise block
  // on a service that is still running.
  ~Standin() {
    child_.close_stdin();
    child_.kill_group(SIGTERM);
    child_.wait();
  }

  // EXPECT_EQ records a failure without stopping, so the body is still parsed after a status other
  // than 200. An empty body gives a JSON null, on which log() would throw, as it needs an array.
  boost::json::value control(const std::string& path, const boost::json::value& body = boost::json::object{}) {
    auto a = agent_.send("POST", url + path, {{"content-type", "application/json"}}, json::write_compact(body));
    EXPECT_EQ(a.status, 200u) << path << " " << a.body;
    return a.body.empty() ? boost::json::value() : boost::json::parse(a.body);
  }
  void config(const boost::json::object& o) { control("/test/config", o); }
  boost::json::array log() { return control("/test/log").as_array(); }

  std::string url;

 private:
  process::Child child_;
  HttpAgent agent_;
};

}  // namespace j8::z8uze::testing
