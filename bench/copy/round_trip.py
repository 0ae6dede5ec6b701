# Round trips of one request on one kept-alive connection: the latency a
# re-run pays for each of its requests before any walk.
# Usage: round_trip.py <host> <port> <path> <count>
import http.client
import statistics
import sys
import time

host, port, path, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
conn = http.client.HTTPConnection(host, port)
times = []
for _ in range(count):
    start = time.perf_counter()
    conn.request("GET", path)
    r = conn.getresponse()
    r.read()
    times.append((time.perf_counter() - start) * 1000)
    if r.status != 200:
        sys.exit(f"{path}: status {r.status}")
    time.sleep(0.005)  # apart, as a re-run's requests are
times.sort()
print(f"median {statistics.median(times):.3f} ms, p10 {times[len(times) // 10]:.3f}, p90 {times[len(times) * 9 // 10]:.3f}")
