"""A service without storage that works through a folder in batches.

Each run takes up to BATCH_SIZE text files from ./inbox, counts their words, and moves them to
./done. It keeps no stream: everything it needs is in the folders. Both ways to end a run are
successes; the completion the body returns says which, and becomes the exit status:

    ServiceCompletion.FinishedForNow   more files are waiting: exit status 75
    ServiceCompletion.Finished         the inbox is empty: exit status 0

(A failure, an exception raised by the body, ends the process with status 1 and the error's
text on standard error.)

    VANDO_RUNTIME=RunLocal python batch.py     # run it in a folder that has ./inbox
    VANDO_RUNTIME=PrintConfig python batch.py  # print the declaration only (a dry run)
"""

import asyncio
from pathlib import Path

from vando_declare_service_py import declare_service
from vando_declare_service_py.service import PlatformContext
from vando_declare_service_py.service.result import ServiceCompletion
from vando_declare_service_py.storage import OwnedStorageType
from vando_declare_service_py.types import Periodicity, Privacy, ServiceConfiguration

BATCH_SIZE = 2
INBOX = Path("inbox")
DONE = Path("done")


def count_words(path: Path) -> int:
    """The work on one file; plain blocking code."""
    return len(path.read_text(encoding="utf-8").split())


# With no storage, the stream and the state are always None.
async def main(
    config: ServiceConfiguration, stream: None, state: None, context: PlatformContext
) -> ServiceCompletion:
    waiting = sorted(INBOX.glob("*.txt"))
    DONE.mkdir(exist_ok=True)
    for path in waiting[:BATCH_SIZE]:
        # Blocking work goes to a thread, so that the event loop (which the service's own
        # awaitables run on) is never held up by it.
        words = await asyncio.to_thread(count_words, path)
        path.rename(DONE / path.name)
        print(f"{path.name}: {words} word(s)")
    left = len(waiting) - min(len(waiting), BATCH_SIZE)
    print(f"{config.fully_qualified_name.service}: {left} file(s) left")
    return ServiceCompletion.FinishedForNow if left else ServiceCompletion.Finished


declare_service(
    "acme",
    "examples",
    "batch",
    OwnedStorageType.no_storage(),  # its configuration says storage "None"
    main,
    Privacy.Client,
    # To be scheduled every hour (an RFC 5545 rule set).
    Periodicity.periodic_without_gpu("DTSTART:20240101T000000Z\nRRULE:FREQ=HOURLY"),
    "8082",
)
