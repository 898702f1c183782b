"""haproxy_api.py -- HAProxy's runtime API over its stats socket, for the
tests that drain, enable and watch the servers of a balancer they run."""
import socket


def api(path, command, timeout=5):
    """One command; its answer ("" when the socket does not answer)."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(timeout)
    try:
        s.connect(path)
        s.sendall(command.encode() + b"\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode()
    except OSError:
        return ""
    finally:
        s.close()


def server_rows(path, backend="wsserver"):
    """Server name -> its row of "show stat" (status, check_status, scur ...)."""
    lines = api(path, "show stat").splitlines()
    if not lines or not lines[0].startswith("# "):
        return {}
    head = lines[0][2:].split(",")
    rows = [dict(zip(head, line.split(","))) for line in lines[1:] if line]
    return {r["svname"]: r for r in rows
            if r.get("pxname") == backend and r["svname"] not in ("BACKEND", "FRONTEND")}


def server_states(path, backend="wsserver"):
    """Server name -> (status, check status)."""
    return {name: (r["status"], r["check_status"]) for name, r in server_rows(path, backend).items()}
