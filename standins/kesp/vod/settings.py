"""Stand-in for the host's settings module ``kesp.vod.settings``.

It carries every attribute the native modules read. The addresses are
loopback placeholders until ``services.Backend.point`` re-points them at the
running stand-in services. (Not port 0: the HTTP library reads a zero port
as "none given" and goes to port 80.)
"""

import os
from datetime import timedelta, timezone

# VOD API: schedules and the download window.
apiVodIp = "127.0.0.1"
apiVodPort = 8101

# Info API: VOD and multimedia information, sent with apiHeaders.
apiIp = "127.0.0.1"
apiPort = 8102
apiHeaders = {"Accept": "application/json", "X-Api-Client": "kesp-vod"}

# Peer metric service: ranks the CDNs.
apiPeerVodIp = "127.0.0.1"
apiPeerMetricPort = 8103

# The CDN credential pair belongs to the deployment, so it comes from the
# environment; the defaults are placeholders, not working credentials.
cdnUserAndPass = (
    os.environ.get("KESP_CDN_USER", "cdn-user"),
    os.environ.get("KESP_CDN_PASSWORD", ""),
)

# Brasília time, fixed at three hours behind UTC (no daylight saving since
# 2019), so no tz database is needed.
timezoneBR = timezone(timedelta(hours=-3))
