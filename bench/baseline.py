"""The plain Python module a host would otherwise ship: the same functions
and class as `informations` and `download_window`, with the same requests
and the same results, written the way Python is naturally written.

The benchmark times the native modules against this one.
"""

import json
import logging
import urllib.parse
from datetime import datetime

import requests

import kesp.vod.settings as settings

TIMEOUT = 1800
DAY_NAMES = ("Mon.", "Tues.", "Wed.", "Thurs.", "Fri.", "Sat.", "Sun.")


def _segment(text):
    # "." and ".." would climb out of the row's path.
    if text in (".", ".."):
        raise ValueError(f"path parameter {text!r} is a dot segment")
    return urllib.parse.quote(text, safe="")


def getUserAndPass(cdnName):
    return settings.cdnUserAndPass


def change_status(nameVod, status, alertMessage=""):
    try:
        url = f"http://{settings.apiVodIp}:{settings.apiVodPort}/schedule/{_segment(format(nameVod))}"
        payload = json.dumps({"status": status, "alert_message": alertMessage})
        headers = {"Content-Type": "application/json"}
        response = requests.request("PATCH", url, headers=headers, data=payload, timeout=TIMEOUT)
        if not 200 <= response.status_code < 300:
            raise RuntimeError(f"PATCH {url} answered with status {response.status_code}")
        return True
    except Exception as error:
        logging.warning(str(error))
        return False


def _read(response):
    if response.status_code == 200:
        return json.loads(response.text)
    return False


def getSchedulesQueueNext():
    try:
        url = f"http://{settings.apiVodIp}:{settings.apiVodPort}/schedules/queue"
        return _read(requests.request("GET", url, timeout=TIMEOUT))
    except Exception as error:
        logging.warning(str(error))
        return False


def getAllSchedules():
    try:
        url = f"http://{settings.apiVodIp}:{settings.apiVodPort}/schedules"
        return _read(requests.request("GET", url, timeout=TIMEOUT))
    except Exception as error:
        logging.warning(str(error))
        return False


def getVodInfosFull(nameVod):
    try:
        url = f"http://{settings.apiIp}:{settings.apiPort}/info/full/{_segment(format(nameVod))}"
        return _read(requests.request("GET", url, headers=settings.apiHeaders, timeout=TIMEOUT))
    except Exception as error:
        logging.warning(str(error))
        return False


def getVodInfosMultimedia(idMultimidia):
    try:
        url = f"http://{settings.apiIp}:{settings.apiPort}/multimedia/{_segment(str(idMultimidia))}"
        return _read(requests.request("GET", url, headers=settings.apiHeaders, timeout=TIMEOUT))
    except Exception as error:
        logging.warning(str(error))
        return False


def getRankCdns(cdnInformations):
    try:
        url = f"http://{settings.apiPeerVodIp}:{settings.apiPeerMetricPort}/metric/cdns"
        payload = json.dumps({"cdns": cdnInformations})
        headers = {"Content-Type": "application/json"}
        return _read(requests.request("POST", url, headers=headers, data=payload, timeout=TIMEOUT))
    except Exception as error:
        logging.warning(str(error))
        return False


class Download_window:
    def __init__(self, weekday=None, startTime="", finishTime=""):
        self.weekday = [] if weekday is None else weekday
        self.start_time = startTime
        self.finish_time = finishTime

    def getScheduleConfigurations(self):
        try:
            url = f"http://{settings.apiVodIp}:{settings.apiVodPort}/schedules/configurations"
            response = requests.request("GET", url, timeout=TIMEOUT)
            if not response.status_code == 200:
                raise RuntimeError(f"GET {url} answered with status {response.status_code}")
            answer = response.json()
            weekday = answer["weekday"]
            start = datetime.strptime(answer["start_time"], "%H:%M:%S").time()
            finish = datetime.strptime(answer["finish_time"], "%H:%M:%S").time()
            # All or nothing: a failed load leaves the window it had.
            self.weekday, self.start_time, self.finish_time = weekday, start, finish
            return True
        except Exception as error:
            logging.warning(str(error))
            return False

    def checkIfDownloadDayAndTime(self):
        weekDaysArray = list(DAY_NAMES)
        dateNow = datetime.now(settings.timezoneBR)
        if weekDaysArray[dateNow.weekday()] not in self.weekday:
            return False
        if self.start_time == self.finish_time:
            return True
        timeNow = dateNow.time()
        if self.start_time < self.finish_time:
            return self.start_time < timeNow and self.finish_time > timeNow
        # A start after the finish spans midnight.
        return self.start_time < timeNow or self.finish_time > timeNow
