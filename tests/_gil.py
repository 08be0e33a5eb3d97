"""Whether a call lets other threads run while it works: shared by the tests of the
solves that release the GIL."""

import threading
import time


def ticks_during(call):
    """How many times another thread read the clock while call() ran. With the GIL held
    for the whole call, that thread could not run at all in it."""
    ticks = []
    done = threading.Event()

    def counter():
        while not done.is_set():
            ticks.append(time.perf_counter())

    t = threading.Thread(target=counter)
    t.start()
    try:
        started = time.perf_counter()
        call()
        ended = time.perf_counter()
    finally:
        done.set()
        t.join()
    return len([tick for tick in ticks if started < tick < ended])
