"""The campus with known faults: buildings, access points, clients and the
runs each cause produces, from a small physical model of the Wi-Fi hop and
the wired path behind it.

Nothing here knows the service's rules: each cause is a setting of the
physical parameters (signal, channel width, airtime share, queue depth, the
building's uplink, interference), drawn from ranges that overlap, and the
runs are what a console program of a given version would report from that
link. The ranges are listed in README.md; keep the two in step.
"""
import math
import random

CAUSES = ["coverage", "congestion", "bufferbloat", "uplink", "interference", "old_adapters", "healthy"]
INSUFFICIENT = "insufficient_data"

# Access points with enough evidence per campus, by cause (uplink counts
# buildings, each of UPLINK_APS access points), and under the evidence rule.
AP_COUNTS = {"coverage": 8, "congestion": 8, "bufferbloat": 8, "interference": 8, "old_adapters": 8,
             "healthy": 32}
UPLINK_BUILDINGS = 2
UPLINK_APS = (5, 7)
UNDER_EVIDENCE_APS = 12
APS_PER_BUILDING = (5, 7)

# PHY rate per spatial stream (Mbit/s) by standard, channel width and MCS:
# 802.11n and 802.11ac with the 800 ns guard interval, 802.11ax (HE) with
# 800 ns. 802.11ac has no MCS 9 at 20 MHz for one or two streams.
PHY_RATES = {
    "802.11n": {
        20: [6.5, 13, 19.5, 26, 39, 52, 58.5, 65],
        40: [13.5, 27, 40.5, 54, 81, 108, 121.5, 135],
    },
    "802.11ac": {
        20: [6.5, 13, 19.5, 26, 39, 52, 58.5, 65, 78],
        40: [13.5, 27, 40.5, 54, 81, 108, 121.5, 135, 162, 180],
        80: [29.3, 58.5, 87.8, 117, 175.5, 234, 263.3, 292.5, 351, 390],
    },
    "802.11ax": {
        20: [8.6, 17.2, 25.8, 34.4, 51.6, 68.8, 77.4, 86, 103.2, 114.7, 129, 143.4],
        40: [17.2, 34.4, 51.6, 68.8, 103.2, 137.6, 154.9, 172.1, 206.5, 229.4, 258.1, 286.8],
        80: [36, 72.1, 108.1, 144.1, 216.2, 288.2, 324.3, 360.3, 432.4, 480.4, 540.4, 600.5],
    },
}
# The signal-to-noise ratio (dB) each MCS needs, over the channel's noise.
MCS_SNR_DB = [2, 5, 9, 11, 15, 18, 20, 25, 29, 31, 34, 37]
# Thermal noise plus the receiver's noise figure at 20 MHz; +3 dB per
# doubling of the width.
NOISE_20MHZ_DBM = {"2.4": -92, "5": -95}

CHANNELS_24 = [1, 6, 11]
CHANNELS_5 = {40: [36, 44, 52, 60, 100, 108, 116, 124, 132, 149, 157], 80: [36, 52, 100, 116, 132, 149]}

# Client adapters and the console program's versions. A version 7 client
# sends no loaded latencies and no link figures; version 8 adds the loaded
# latencies and the signal percentage; version 9 the link's figures (dBm,
# noise, channel, PHY rates, MCS, streams, retries, the BSSID after the
# test) and the gateway's round trips.
ADAPTER_MIX = {"802.11n": 0.12, "802.11ac": 0.38, "802.11ax": 0.50}
OS_MIX = {"Windows": 0.55, "Darwin": 0.30, "Linux": 0.15}
VERSION_MIX = {9: 0.70, 8: 0.20, 7: 0.10}


def pick(rng, weights):
    r = rng.random() * sum(weights.values())
    for k, w in weights.items():
        r -= w
        if r <= 0:
            return k
    return k


def lognormal(rng, sigma):
    return math.exp(rng.gauss(0, sigma))


class Client:
    """One student's laptop: its address (a /24 of its own, mostly), adapter,
    operating system and console program's version."""

    def __init__(self, rng, adapter, addresses):
        while True:
            self.address = f"10.{rng.randint(16, 31)}.{rng.randint(0, 255)}.{rng.randint(2, 254)}"
            if self.address not in addresses:
                addresses.add(self.address)
                break
        self.adapter = adapter
        # One-stream adapters are mostly the old and the cheap ones.
        self.streams = 1 if rng.random() < (0.55 if adapter == "802.11n" else 0.15) else 2
        # Some 802.11n adapters bond no 40 MHz channel on 5 GHz.
        self.max_width = 20 if adapter == "802.11n" and rng.random() < 0.5 else 160
        self.os = pick(rng, OS_MIX)
        self.version = pick(rng, VERSION_MIX)
        # Windows' netsh names the RSSI in dBm only in newer builds.
        self.windows_rssi = rng.random() < 0.6
        self.offset_db = rng.gauss(0, 4)  # where the student sits


class AccessPoint:
    def __init__(self, rng, bssid, building, cause, band):
        self.bssid = bssid
        self.building = building
        self.cause = cause
        self.band = band
        self.standard = "802.11ax" if rng.random() < 0.7 else "802.11ac"
        if band == "2.4":
            self.width = 20
            self.channel = rng.choice(CHANNELS_24)
            self.frequency = 2407 + 5 * self.channel
        else:
            self.width = 80 if rng.random() < 0.6 else 40
            self.channel = rng.choice(CHANNELS_5[self.width])
            self.frequency = 5000 + 5 * self.channel
        # The physical parameters, each drawn from its cause's range.
        good = (-64, -45)
        self.signal_dbm = rng.uniform(*((-84, -71) if cause == "coverage" else good))
        self.airtime = rng.uniform(*((0.08, 0.45) if cause == "congestion" else (0.5, 1.0)))
        self.rise_ms = rng.uniform(*{"bufferbloat": (120, 500), "congestion": (50, 220), "uplink": (20, 150),
                                     "coverage": (10, 90), "old_adapters": (5, 60)}.get(cause, (3, 40)))
        self.interference_hits = rng.uniform(0.40, 0.85) if cause == "interference" else rng.uniform(0, 0.10)
        self.old_share = rng.uniform(0.55, 0.90) if cause == "old_adapters" else rng.uniform(0, 0.30)


def bssid_for(rng, used):
    while True:
        # Locally administered, unicast.
        b = "02:" + ":".join(f"{rng.randint(0, 255):02x}" for _ in range(5))
        if b not in used:
            used.add(b)
            return b


class Campus:
    """The layout for a seed: the same for every number of runs."""

    def __init__(self, seed, building_names):
        rng = random.Random(f"campus-{seed}")
        names = rng.sample(building_names, len(building_names))
        used = set()
        self.aps = []
        self.uplink = {}  # building -> its uplink's capacity (Mbit/s)
        causes = [c for c, n in AP_COUNTS.items() for _ in range(n)]
        rng.shuffle(causes)
        buildings = []
        while causes:
            n = rng.randint(*APS_PER_BUILDING)
            buildings.append((names.pop(), causes[:n]))
            causes = causes[n:]
        for _ in range(UPLINK_BUILDINGS):
            name = names.pop()
            self.uplink[name] = rng.uniform(100, 400)
            buildings.append((name, ["uplink"] * rng.randint(*UPLINK_APS)))
        band_24 = {"interference": 0.7, "healthy": 0.25, "congestion": 0.5, "coverage": 0.5, "bufferbloat": 0.2,
                   "uplink": 0.2, "old_adapters": 0.0}
        for name, kinds in buildings:
            for cause in kinds:
                band = "2.4" if rng.random() < band_24[cause] else "5"
                self.aps.append(AccessPoint(rng, bssid_for(rng, used), name, cause, band))
        # Under the evidence rule: too few runs, or enough runs from too few
        # clients; each with a physical cause of its own, in an ordinary
        # building.
        self.under = []
        plain = [b for b, _ in buildings if b not in self.uplink]
        for i in range(UNDER_EVIDENCE_APS):
            cause = rng.choice([c for c in CAUSES if c != "uplink"])
            ap = AccessPoint(rng, bssid_for(rng, used), rng.choice(plain), cause, "5" if i % 3 else "2.4")
            ap.few_clients = i % 2 == 1  # else few runs
            self.under.append(ap)
        self.buildings = [b for b, _ in buildings]


def link_of(ap, client):
    """The standard and width the client links at with this access point,
    as its Wi-Fi tool reports it (an 802.11ac laptop on 2.4 GHz links as
    802.11n)."""
    a = client.adapter
    if ap.band == "2.4":
        std = "802.11ax" if a == "802.11ax" and ap.standard == "802.11ax" else "802.11n"
        return std, 20
    if a == "802.11n":
        return a, min(ap.width, 40, client.max_width)
    if a == "802.11ax" and ap.standard == "802.11ax":
        return a, ap.width
    return "802.11ac", ap.width


def phy_rate(std, width, streams, snr_db, rng):
    rates = PHY_RATES[std][width]
    mcs = 0
    for i, need in enumerate(MCS_SNR_DB[:len(rates)]):
        if snr_db >= need:
            mcs = i
    if std == "802.11ac" and width == 20:
        mcs = min(mcs, 8)
    # Rate adaptation probes a step down now and then.
    if mcs > 0 and rng.random() < 0.25:
        mcs -= 1
    rate = rates[mcs] * streams
    if std != "802.11ax" and rng.random() < 0.8:
        rate *= 10 / 9  # short guard interval
    return rate, mcs


def one_run(rng, ap, client, uplink_mbps):
    """The figures of one run at `ap` by `client`, as the physics gives them
    (before the console program's version decides what it sends)."""
    std, width = link_of(ap, client)
    streams = min(client.streams, 2)
    signal = ap.signal_dbm + client.offset_db + rng.gauss(0, 3)
    noise = NOISE_20MHZ_DBM[ap.band] + 3 * math.log2(width / 20) + rng.gauss(0, 1)
    hit = rng.random() < ap.interference_hits
    if hit and ap.cause == "interference":
        noise += rng.uniform(6, 14)  # a neighbour's channel or a microwave oven
    phy, mcs = phy_rate(std, width, streams, signal - noise, rng)

    if hit and ap.cause == "interference":
        retries = rng.uniform(20, 60)
        loss = rng.uniform(3, 20)
        jitter = rng.uniform(6, 40)
    elif hit:  # a passing spike on an access point without interference
        retries = rng.uniform(5, 25)
        loss = rng.uniform(2, 8)
        jitter = rng.uniform(4, 15)
    else:
        retries = rng.uniform(8, 20) if ap.cause == "interference" else rng.uniform(1, 12)
        loss = 0.0 if rng.random() < 0.8 else rng.uniform(0, 1.5)
        jitter = rng.uniform(0.3, 4)
    if ap.cause == "coverage":
        retries += rng.uniform(5, 20)
        loss += rng.uniform(0, 4)

    airtime = min(1.0, ap.airtime * lognormal(rng, 0.25))
    efficiency = rng.uniform(0.55, 0.72) * (1 - retries / 200)
    # The wired path: the campus core and the ndt7 server, or the building's
    # capped uplink shared with the others using it at the time.
    path = uplink_mbps / rng.uniform(4, 20) * lognormal(rng, 0.2) if uplink_mbps else rng.uniform(900, 1800)
    download = min(phy * efficiency * airtime, path) * lognormal(rng, 0.1)
    tx = phy * rng.uniform(0.6, 1.0)
    upload = min(tx * efficiency * min(1.0, airtime * lognormal(rng, 0.2)), path) * lognormal(rng, 0.1)

    idle = rng.uniform(2, 8) + (2 if ap.band == "2.4" else 0) + jitter / 2
    rise_down = ap.rise_ms * lognormal(rng, 0.35)
    rise_up = rise_down * rng.uniform(0.6, 1.5 if ap.cause == "bufferbloat" else 1.3)
    gateway = rng.uniform(1, 4) + (1.5 if ap.band == "2.4" else 0)
    if ap.cause == "uplink":  # the queue sits past the gateway
        gw_down, gw_up = rng.uniform(0, 12), rng.uniform(0, 12)
    else:  # the queue is the Wi-Fi hop's, in front of the gateway
        gw_down, gw_up = rise_down * rng.uniform(0.7, 1.0), rise_up * rng.uniform(0.7, 1.0)
    return {
        "std": std, "width": width, "streams": streams, "signal": signal, "noise": noise, "phy": phy, "mcs": mcs,
        "tx": tx, "retries": retries, "loss": loss, "jitter": jitter, "download": download, "upload": upload,
        "idle": idle, "down_loaded": idle + rise_down, "up_loaded": idle + rise_up,
        "gateway": gateway, "gw_down": gateway + gw_down, "gw_up": gateway + gw_up,
        # One gateway in ten does not answer the echo.
        "gateway_answers": rng.random() >= 0.1,
    }


def outlier(rng, r):
    """A run gone wrong: a failed transfer, a stalled ping, a walk outside."""
    kind = rng.randrange(4)
    if kind == 0:
        r["download"], r["upload"] = rng.uniform(0.2, 3), rng.uniform(0.1, 2)
    elif kind == 1:
        r["idle"] = rng.uniform(300, 2000)
        r["down_loaded"], r["up_loaded"] = r["idle"] * 1.1, r["idle"] * 1.2
    elif kind == 2:
        r["signal"] = rng.uniform(-92, -85)
    else:
        r["loss"] = rng.uniform(20, 60)


def netsh_percent(dbm):
    return max(0, min(100, round(2 * (dbm + 100))))


def network_manager_percent(dbm):
    # NetworkManager's nl80211 mapping: -90 dBm and below 30 %, -20 dBm 100 %.
    d = max(-90.0, min(-20.0, dbm))
    return round(100 - 70 * (-20 - d) / 70)


def score_of(r):
    s = (0.4 * min(1, r["download"] / 200) + 0.2 * min(1, r["upload"] / 100) +
         0.2 * max(0, 1 - r["idle"] / 100) + 0.1 * max(0, 1 - r["jitter"] / 30) + 0.1 * max(0, 1 - r["loss"] / 5))
    return round(100 * s, 1)


def upload_body(r, ap, client, building, with_bssid):
    """The upload the console program of the client's version sends."""
    score = score_of(r)
    ceiling = {"802.11n": 0.6, "802.11ac": 0.85}.get(r["std"], 1.0)
    body = {
        "location": building,
        "download": round(r["download"], 2),
        "upload": round(r["upload"], 2),
        "latency": round(r["idle"], 2),
        "jitter": round(r["jitter"], 2),
        "packet_loss": round(min(100.0, r["loss"]), 1),
        "score": score,
        "ssid": "CampusNet",
        "bssid": ap.bssid if with_bssid else None,
        "score_adjusted": round(min(100.0, score / ceiling), 1),
        "device_os": client.os,
        "device_wifi_standard": r["std"],
    }
    if client.version < 8:
        return body
    dbm = max(-120, min(0, round(r["signal"])))
    percent = None
    if client.os == "Windows":
        percent = netsh_percent(r["signal"])
    elif client.os == "Linux":
        percent = network_manager_percent(r["signal"])
    body.update({
        "download_latency_loaded": round(r["down_loaded"], 2),
        "upload_latency_loaded": round(r["up_loaded"], 2),
        "upload_latency_source": "server" if client.os != "Windows" else "client",
        "signal": percent,
    })
    if client.version < 9:
        return body
    knows_dbm = client.os != "Windows" or client.windows_rssi
    gateway = r["gateway_answers"]
    body.update({
        "signal_dbm": dbm if knows_dbm else None,
        "noise_dbm": max(-120, min(0, round(r["noise"]))) if client.os == "Linux" else None,
        "frequency_mhz": ap.frequency,
        "channel": ap.channel,
        "channel_width_mhz": r["width"],
        "rx_rate_mbps": round(r["phy"], 1),
        "tx_rate_mbps": round(r["tx"], 1),
        "mcs": r["mcs"] if client.os == "Linux" else None,
        "spatial_streams": r["streams"] if client.os == "Linux" else None,
        "tx_retries_percent": round(r["retries"], 1) if client.os == "Linux" else None,
        "bssid_end": ap.bssid if with_bssid else None,
        "gateway_latency": round(r["gateway"], 1) if gateway else None,
        "gateway_latency_download_loaded": round(r["gw_down"], 1) if gateway else None,
        "gateway_latency_upload_loaded": round(r["gw_up"], 1) if gateway else None,
    })
    return body


def clients_for(rng, ap, n, addresses):
    """n clients at `ap`, their adapters drawn to its share of 802.11n, each
    with an address not in `addresses` (which gains them)."""
    out = []
    for _ in range(n):
        if rng.random() < ap.old_share:
            adapter = "802.11n"
        else:
            adapter = "802.11ac" if rng.random() < ADAPTER_MIX["802.11ac"] / 0.88 else "802.11ax"
        out.append(Client(rng, adapter, addresses))
    return out


def spread(rng, runs, clients):
    """Which client makes each of `runs` runs: every client at least one,
    the rest to a few keen ones more than to others."""
    who = list(range(len(clients)))
    weights = [lognormal(rng, 0.8) for _ in clients]
    while len(who) < runs:
        who.append(rng.choices(range(len(clients)), weights)[0])
    rng.shuffle(who)
    return [clients[i] for i in who[:runs]]


OUTLIER_SHARE = 0.03
NO_BSSID_SHARE = 0.05


def campus_uploads(campus, seed, runs_per_ap):
    """Every upload for the campus at `runs_per_ap`, as (client address,
    body) in a shuffled order, and the runs each access point was given."""
    rng = random.Random(f"runs-{seed}-{runs_per_ap}")
    uploads = []
    given = {}
    addresses = set()
    for ap in campus.aps + campus.under:
        if ap in campus.under:
            if ap.few_clients:
                runs, n_clients = rng.randint(10, max(10, runs_per_ap)), rng.randint(1, 2)
            else:
                runs, n_clients = rng.randint(3, 9), rng.randint(3, 5)
        else:
            runs = runs_per_ap
            n_clients = max(3, min(runs, rng.randint(4, 14) * runs // 20 + rng.randint(0, 3)))
        clients = clients_for(rng, ap, n_clients, addresses)
        who = spread(rng, runs, clients)
        given[ap.bssid] = (runs, len({c.address for c in who}))
        for client in who:
            uploads.append(make_upload(rng, campus, ap, client, True))
            # The same student's tool now and then names no access point.
            if rng.random() < NO_BSSID_SHARE:
                uploads.append(make_upload(rng, campus, ap, client, False))
    rng.shuffle(uploads)
    return uploads, given


def make_upload(rng, campus, ap, client, with_bssid):
    r = one_run(rng, ap, client, campus.uplink.get(ap.building))
    if rng.random() < OUTLIER_SHARE:
        outlier(rng, r)
    return client.address, upload_body(r, ap, client, ap.building, with_bssid)
