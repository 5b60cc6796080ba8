"""A NoneBot2 application as a bot operator writes one: a reverse-WebSocket server for OneBot v11
on 127.0.0.1:PORT (the first argument) at /onebot/v11/ws, with the ping plugin beside this file.

The access token, when the test sets one, comes from the ONEBOT_ACCESS_TOKEN environment variable,
which NoneBot reads by itself."""
import sys
from pathlib import Path

import nonebot
from nonebot.adapters.onebot.v11 import Adapter

nonebot.init(
    driver="~fastapi+~websockets",
    host="127.0.0.1",
    port=int(sys.argv[1]),
    command_start={"/"},
    log_level="DEBUG",
    # A call the bridge never answers fails the test in seconds, not after NoneBot's 30.
    api_timeout=10,
)
nonebot.get_driver().register_adapter(Adapter)
# By module name: NoneBot names plugins loaded from a path after the working directory, which is
# a temporary one here.
sys.path.insert(0, str(Path(__file__).parent / "plugins"))
nonebot.load_plugin("ping")
nonebot.run()
