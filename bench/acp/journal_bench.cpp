// Appends events to a chat journal as a streaming agent does (half of them
// text chunks merged into the message before them)
// and prints the seconds taken and the journal's path, so that run.sh can
// set it against `jq -c .` writing the same lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "j8-acp/journal/session_journal.hpp"

int main(int argc, char** argv) {
  namespace ev = j8::records::event;
  const long events = argc > 1 ? std::atol(argv[1]) : 300000;
  const std::filesystem::path dir = argc > 2 ? argv[2] : "/tmp/j8-bench-journal";
  std::filesystem::remove_all(dir);
  auto folder = j8::acp::SessionsFolder::open(dir);
  j8::records::SessionSummary s;
  s.key = "0123456789abcdef";
  s.provider_id = "bench";
  s.provider_name = "Bench";
  s.kind = j8::records::AgentKind::acp;
  s.cwd = "/tmp";
  s.title = "bench";
  s.device = "box";
  s.live = true;
  s.state = "working";
  auto journal = j8::acp::SessionJournal::create(folder, s);
  const std::string chunk = "a streamed piece of the agent's answer, about eighty bytes of text in all... ";
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < events; i += 4) {
    // Three chunks of one message, the last two merged into the first, then
    // a tool update: half the events are merged chunks.
    const std::string id = "m" + std::to_string(i);
    journal.append(j8::records::AgentEvent{ev::Text{id, chunk}});
    journal.append(j8::records::AgentEvent{ev::Text{id, chunk}});
    journal.append(j8::records::AgentEvent{ev::Text{id, chunk}});
    ev::Tool t;
    t.id = "call-" + std::to_string(i);
    t.status = "in_progress";
    t.content = std::vector<j8::records::ToolContent>{{j8::records::content::Terminal{chunk, std::nullopt}}};
    journal.append(j8::records::AgentEvent{std::move(t)});
  }
  journal.close();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f %s\n", took.count(), (dir / "0123456789abcdef.jsonl").c_str());
  return 0;
}
