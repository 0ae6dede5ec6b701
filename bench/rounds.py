"""Summary of a GET benchmark whose rounds alternate plain HTTP and the road
measured: the round with the median ratio, with its CPU seconds per GiB.

Usage: rounds.py GIB MEASURED PLAIN-CLIENT PLAIN-SERVER SIDE SIDE-CLIENT
       SIDE-NEAR SIDE-FAR ROUND...
where each ROUND is "plain-s measured-s plain-client-cpu measured-client-cpu
server0 server1 far0 far1 near0 near1" (CPU seconds of each process before
and after its GET)."""
import sys

gib = float(sys.argv[1])
measured, plain_client, plain_server, side, side_client, side_near, side_far = sys.argv[2:9]
rounds = [list(map(float, r.split())) for r in sys.argv[9:]]
rounds.sort(key=lambda r: r[0] / r[1])
lo, hi = rounds[0][0] / rounds[0][1], rounds[-1][0] / rounds[-1][1]
ps, ls, pc, lc, s0, s1, f0, f1, n0, n1 = rounds[(len(rounds) - 1) // 2]
print(f"GET 256 MiB, median of {len(rounds)} rounds (ratios {lo:.2f}-{hi:.2f}):")
print(f"GET 256 MiB: plain {gib*1024/ps:.0f} MiB/s, {measured} {gib*1024/ls:.0f} MiB/s, ratio {ps/ls:.2f}")
print(f"CPU s/GiB plain: {plain_client} {pc/gib:.2f}, {plain_server} {(s1-s0)/gib:.2f}")
print(f"CPU s/GiB {side}: {side_client} {lc/gib:.2f}, {side_near} {(n1-n0)/gib:.2f}, {side_far} {(f1-f0)/gib:.2f}")
