"""The plugin the interop tests drive. Lines starting with "INTEROP" are what the test waits for;
everything else NoneBot logs stays in the output for the failure report."""
import json

from nonebot import get_driver, on, on_command
from nonebot.adapters.onebot.v11 import Bot, Event, MessageEvent
from nonebot.exception import ActionFailed


def report(*words):
    print("INTEROP", *words, flush=True)


@get_driver().on_bot_connect
async def connected(bot: Bot):
    report(f"connected self_id={bot.self_id}")


# Every event, with the model class the adapter chose for it: an event missing a field that the
# specific class requires falls back to a parent class, and then no message handler runs.
@on(priority=1, block=False).handle()
async def seen(event: Event):
    report(f"event post_type={event.get_type()} class={type(event).__name__}")
    if isinstance(event, MessageEvent):
        # The message as handlers get it, after the adapter's own processing.
        segments = [[segment.type, dict(segment.data)] for segment in event.get_message()]
        report(
            f"message {type(event).__name__} sub_type={event.sub_type} "
            f"message_id={event.message_id} to_me={event.to_me} "
            f"group_id={getattr(event, 'group_id', None)} "
            f"segments={json.dumps(segments, ensure_ascii=False, separators=(',', ':'))}"
        )


ping = on_command("ping", priority=5)


@ping.handle()
async def answer(event: MessageEvent):
    report(
        f"ping {type(event).__name__} message_type={event.message_type} "
        f"user_id={event.user_id} message_id={event.message_id} "
        f"text={event.get_plaintext()!r}"
    )
    try:
        result = await ping.send("pong", at_sender=True, reply_message=True)
    except ActionFailed as failure:
        report(f"pong failed {failure}")
        return
    except Exception as failure:  # a time-out: the bridge never answered
        report(f"pong failed {type(failure).__name__} {failure}")
        return
    report(f"pong sent {result!r}")
