#!/usr/bin/python3
"""Start to first answer: the daemon on a data folder an earlier run filled,
against nginx serving one file, in alternated rounds (target: at most 2x
nginx's start and under 40 ms). Also counts one start's readlink calls.

Usage: bench/daemon/startup.py [build dir, default build/bench] [rounds, default 9]
"""
import http.client
import os
import pwd
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/bench")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
j8 = os.path.join(build, "j8/j8")
nginx = shutil.which("nginx") or "/usr/sbin/nginx"
for program, why in ((j8, "build the j8 target in " + build), (nginx, "nginx is missing (scripts/install-deps)")):
    if not os.access(program, os.X_OK):
        sys.exit(why)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answered(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        c.request("GET", "/v1/info")
        ok = c.getresponse().status == 200
        c.close()
        return ok
    except OSError:
        return False


def time_start(argv, env, port):
    began = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = began + 10
    while not answered(port):
        if time.perf_counter() > deadline:
            p.kill()
            sys.exit(f"{argv[0]} did not answer within 10 s")
        if p.poll() is not None:
            sys.exit(f"{argv[0]} exited with {p.returncode} before it answered")
        time.sleep(0.0005)
    took = time.perf_counter() - began
    p.terminate()
    p.wait()
    return took * 1000


work = tempfile.mkdtemp()
os.chmod(work, 0o755)  # nginx's workers read its files as another user
try:
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(work, "home"), "XDG_CONFIG_HOME": os.path.join(work, "config"),
           "J8_DAEMON_PORT": str(port), "J8_NO_NOTIFY": "1"}
    os.makedirs(env["HOME"])
    daemon = [j8, "daemon"]
    # The data folder of a daemon that has run and served: keys, state
    # files and an audit log of a few thousand records.
    p = subprocess.Popen(daemon, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not answered(port):
        time.sleep(0.01)
    for _ in range(3000):
        answered(port)
    p.terminate()
    p.wait()

    nginx_dir = os.path.join(work, "nginx")
    os.makedirs(os.path.join(nginx_dir, "www/v1"))
    with open(os.path.join(nginx_dir, "www/v1/info"), "w") as f:
        f.write("{}")
    nginx_port = free_port()
    with open(os.path.join(nginx_dir, "nginx.conf"), "w") as f:
        # Run as root, its workers would read as another user, who may not
        # pass through a private temporary folder: they read as we do.
        user = f"user {pwd.getpwuid(os.getuid()).pw_name};" if os.getuid() == 0 else ""
        f.write(f"""{user} daemon off; worker_processes 1; pid {nginx_dir}/nginx.pid; error_log {nginx_dir}/error.log;
events {{}}
http {{ access_log off; client_body_temp_path {nginx_dir}/body; proxy_temp_path {nginx_dir}/proxy;
  fastcgi_temp_path {nginx_dir}/fastcgi; uwsgi_temp_path {nginx_dir}/uwsgi; scgi_temp_path {nginx_dir}/scgi;
  server {{ listen 127.0.0.1:{nginx_port}; root {nginx_dir}/www; }} }}
""")
    nginx_argv = [nginx, "-p", nginx_dir, "-e", os.path.join(nginx_dir, "error.log"), "-c",
                  os.path.join(nginx_dir, "nginx.conf")]

    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(time_start(daemon, env, port))
        theirs.append(time_start(nginx_argv, {"PATH": "/usr/bin:/bin"}, nginx_port))

    # One start under strace: how many readlink calls, and how many failed.
    trace = os.path.join(work, "trace")
    subprocess.run(["strace", "-f", "-c", "-U", "name,calls,errors", "-e", "trace=readlink,readlinkat", "-o", trace,
                    "timeout", "-s", "TERM", "3", j8, "daemon"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    calls = errors = 0
    with open(trace) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].startswith("readlink"):
                calls += int(parts[1])
                errors += int(parts[2]) if len(parts) > 2 and parts[2].isdigit() else 0

    o, t = statistics.median(ours), statistics.median(theirs)
    print(f"start to first answer, median of {rounds} alternated rounds (load {os.getloadavg()[0]:.1f}):")
    print(f"  daemon, full data folder: {o:.1f} ms (rounds {min(ours):.1f}-{max(ours):.1f})")
    print(f"  nginx:                    {t:.1f} ms (rounds {min(theirs):.1f}-{max(theirs):.1f})")
    print(f"  ratio {o / t:.2f} (target <= 2, and under 40 ms)")
    print(f"  readlink calls in one start: {calls}, of which failed: {errors}")
finally:
    shutil.rmtree(work, ignore_errors=True)
