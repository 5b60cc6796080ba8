"""A NoneBot2 application as a bot operator writes one: a server for OneBot v11 on
127.0.0.1:PORT (the first argument), reverse WebSocket at /onebot/v11/ws and HTTP POST at
/onebot/v11/http, with the ping plugin beside this file.

NoneBot reads the rest from the environment by itself, as it would from a .env file:
ONEBOT_ACCESS_TOKEN, ONEBOT_WS_URLS (it connects to the bridge's WebSocket server),
ONEBOT_API_ROOTS and ONEBOT_SECRET (HTTP POST); DRIVER, when set, replaces the drivers below."""
import os
import sys
from pathlib import Path

import nonebot
from nonebot.adapters.onebot.v11 import Adapter

nonebot.init(
    driver=os.environ.get("DRIVER", "~fastapi+~websockets"),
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
