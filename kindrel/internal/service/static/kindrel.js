// The page logic of the local Kindrel page: it reads the local API with relative paths, so it
// works from this computer and from any other that reaches the web port. Every text that comes
// from the service (serials, error texts, release notes, the city) is set as text, never as HTML.
"use strict";
(function () {
  var MODELS = [
    { key: "vek1-vantu", prefix: "QZR10", picture: "vek1-vantu", kind: "transceiver", name: ["Vek1", "Vantu"], ru: ["Век1", "Ванту"] },
    { key: "tavrin2-brek", prefix: "QZR06", picture: "tavrin2-brek", kind: "transceiver", name: ["Tavrin2", "Brek"], ru: ["Таврин2", "Брек"] },
    { key: "tavrin2-zarn", prefix: "QZR05", picture: "tavrin2-zarn", kind: "transceiver", name: ["Tavrin2", "Zarn"], ru: ["Таврин2", "Зарн"] },
    { key: "tavrin2-okt", prefix: "QZR03", picture: "tavrin2-okt", kind: "transceiver", name: ["Tavrin2", "Okt"], ru: ["Таврин2", "Окт"] },
    { key: "pirelddc", prefix: "QZR01", picture: "pirelddc", kind: "receiver", name: ["Pirel", "DDC"], ru: ["Пирел", "DDC"] },
    { key: "pirelddc-2023", prefix: "QZR11", picture: "pirelddc", kind: "receiver", name: ["Pirel", "DDC 2023"], ru: ["Пирел", "DDC 2023"] },
    { key: "pirelzimi", prefix: "QZR02", picture: "pirelzimi", kind: "receiver", name: ["Pirel", "Zimi"], ru: ["Пирел", "Зими"] },
    { key: "tavrin2", prefix: null, picture: "tavrin2", kind: "transceiver", name: ["Tavrin2", ""], ru: ["Таврин2", ""] }
  ];
  // No photographs are shipped: every shelf shows the family name as a ghost.
  var PICTURES = {};
  // The account page per language, a setting of the service written into the page.
  var ACCOUNT = window.KINDREL_ACCOUNT || {};
  var OS = {
    linux: { dir: "/opt/quelda-kindrel", restart: "sudo systemctl restart quelda-kindrel" },
    windows: { dir: "C:/Program Files/QueldaElectronics/QueldaKindrel", restart: "net stop quelda-kindrel && net start quelda-kindrel", admin: true },
    macos: { dir: "/opt/quelda-kindrel", restart: null }
  };

  var T = {
    en: {
      updates: "Updates", connection: "Connection", autoUpdate: "Update automatically", check: "Check for updates",
      checking: "Checking…", test: "Test connection", notAvailable: "Not available in this Kindrel version",
      themeAuto: "Auto", themeLight: "Light", themeDark: "Dark", devices: "Devices", howToFix: "How to fix",
      all: "All", free: "Free", busy: "Busy", locked: "Locked", banned: "Blocked by cloud", blocked: "Blocked",
      filterBanned: "Blocked", lock: "Lock", unlock: "Unlock", usb: "USB", transceiver: "Transceiver", receiver: "Receiver",
      bannedBanner: "The remote server has blocked this device. Please contact support.",
      noDevices: "No devices yet", noDevicesHint: "Connect a radio over LAN or USB; it shows up here by itself.",
      offlineHint: "The link to QueldaCloud is down. Radios are listed once it is up again.",
      noMatch: "No device has this status", noMatchHint: "Choose another filter to see your devices.",
      settingsUnread: "The settings could not be read (%s). Locks and cloud blocks saved before this start may be missing: check the locks below.",
      version: "Version", build: "build", copy: "Copy", copied: "Copied", refreshLocation: "Refresh the location",
      downloading: "Downloading", installing: "Installing", restarting: "Restarting the service",
      restartingHint: "The page reloads by itself.", failed: "Update failed", failedHint: "The current version keeps working.",
      checkFailed: "Update check failed",
      available: "Version %s is available", youHave: "You have %s.", autoHint: "It installs automatically.",
      later: "Later", update: "Update", latest: "You have the latest version", updatedTo: "Updated to %s",
      confirmBusy: "%d device(s) are in use. Updating restarts the service and interrupts the remote sessions. Update now?",
      states: {
        ok: ["Connected to QueldaCloud", "Your radios are available to your account.", "online"],
        connecting: ["Connecting to QueldaCloud", "The service is reaching the cloud.", "connecting"],
        connection: ["No connection to QueldaCloud", "The cloud cannot be reached. Check the internet connection; the service keeps trying.", "offline"],
        conflict: ["Another installation uses this file", "Another installation uses the same .qkf file.", "conflict"],
        config: ["Configuration file is not valid", "The .qkf file is outdated or invalid.", "config"],
        unauthorized: ["The cloud refused the signature", "Most often the computer's clock is wrong.", "refused"],
        outdated: ["This version is no longer supported", "Install the latest version to connect again.", "outdated"],
        "rate-limited": ["Too many connection attempts", "Reconnection is paused for a while.", "paused"],
        "config-missing": ["No configuration file", "There is no .qkf file in the program folder.", "no file"],
        "config-many": ["Several configuration files", "There is more than one .qkf file in the program folder.", "many files"]
      },
      steps: {
        account: "Sign in to your account page", newConfig: "Create a configuration for another location",
        download: "Download the new .qkf file into the program folder:", restart: "Restart the service:",
        restartMac: "Restart the service in the Activity Monitor", orOff: "Or switch the other installation off",
        refresh: "Refresh the key of this configuration", replace: "Download the file and replace the old one in:",
        clock: "Check the date, time and time zone and turn on time synchronisation", installer: "Download the latest installer",
        over: "Install it over the current version (the .qkf file stays)", wait: "Wait a few minutes",
        onlyOne: "Make sure only one installation uses this file", keepOne: "Keep only one .qkf file in:",
        admin: "in a command prompt run as administrator"
      }
    }
  };
  // Every language holds every text of the English table (the page test checks it).
  T.ru = {
    updates: "Обновления", connection: "Подключение", autoUpdate: "Обновлять автоматически", check: "Проверить обновления",
    checking: "Проверка…", test: "Проверить подключение", notAvailable: "Недоступно в этой версии Kindrel",
    themeAuto: "Авто", themeLight: "Светлая", themeDark: "Тёмная", devices: "Устройства", howToFix: "Как исправить",
    all: "Все", free: "Свободно", busy: "Занято", locked: "Заблокировано", banned: "Заблокировано облаком", blocked: "Заблокировано",
    filterBanned: "Облако", lock: "Блокировать", unlock: "Разблокировать", usb: "USB", transceiver: "Трансивер", receiver: "Приёмник",
    bannedBanner: "Удалённый сервер заблокировал это устройство. Обратитесь в поддержку.",
    noDevices: "Устройств пока нет", noDevicesHint: "Подключите радио по сети или USB — оно появится здесь само.",
    offlineHint: "Нет связи с QueldaCloud. Радио появятся в списке, когда связь восстановится.",
    noMatch: "Нет устройств с таким статусом", noMatchHint: "Выберите другой фильтр.",
    settingsUnread: "Не удалось прочитать настройки (%s). Блокировки, сохранённые до этого запуска, могли пропасть: проверьте их ниже.",
    version: "Версия", build: "сборка", copy: "Копировать", copied: "Скопировано", refreshLocation: "Обновить местоположение",
    downloading: "Загрузка", installing: "Установка", restarting: "Перезапуск службы", restartingHint: "Страница обновится сама.",
    failed: "Обновление не удалось", failedHint: "Текущая версия продолжает работать.",
    checkFailed: "Не удалось проверить обновления",
    available: "Доступна версия %s", youHave: "У вас %s.", autoHint: "Установится автоматически.",
    later: "Позже", update: "Обновить", latest: "У вас последняя версия", updatedTo: "Обновлено до %s",
    confirmBusy: "Используется устройств: %d. Обновление перезапустит службу и прервёт удалённые сеансы. Обновить?",
    states: {
      ok: ["Подключено к QueldaCloud", "Ваши радио доступны в вашей учётной записи.", "в сети"],
      connecting: ["Подключение к QueldaCloud", "Служба связывается с облаком.", "подключение"],
      connection: ["Нет связи с QueldaCloud", "Облако недоступно. Проверьте подключение к интернету; служба продолжает попытки.", "нет связи"],
      conflict: ["Этот файл использует другая установка", "Другая установка использует тот же файл .qkf.", "конфликт"],
      config: ["Файл конфигурации недействителен", "Файл .qkf устарел или повреждён.", "конфигурация"],
      unauthorized: ["Облако отклонило подпись", "Чаще всего на компьютере неверно установлены часы.", "отказ"],
      outdated: ["Эта версия больше не поддерживается", "Установите последнюю версию, чтобы снова подключиться.", "устарела"],
      "rate-limited": ["Слишком много попыток подключения", "Переподключение ненадолго приостановлено.", "пауза"],
      "config-missing": ["Нет файла конфигурации", "В папке программы нет файла .qkf.", "нет файла"],
      "config-many": ["Несколько файлов конфигурации", "В папке программы больше одного файла .qkf.", "много файлов"]
    },
    steps: {
      account: "Войдите на страницу своей учётной записи", newConfig: "Создайте конфигурацию для другого места",
      download: "Скачайте новый файл .qkf в папку программы:", restart: "Перезапустите службу:",
      restartMac: "Перезапустите службу в Мониторинге системы", orOff: "Или выключите другую установку",
      refresh: "Обновите ключ этой конфигурации", replace: "Скачайте файл и замените им старый в папке:",
      clock: "Проверьте дату, время и часовой пояс и включите синхронизацию времени", installer: "Скачайте последнюю версию установщика",
      over: "Установите её поверх текущей версии (файл .qkf сохранится)", wait: "Подождите несколько минут",
      onlyOne: "Убедитесь, что этот файл использует только одна установка", keepOne: "Оставьте только один файл .qkf в папке:",
      admin: "в командной строке от имени администратора"
    }
  };
  T["zh-Hant"] = {
    updates: "更新", connection: "連線", autoUpdate: "自動更新", check: "檢查更新",
    checking: "正在檢查…", test: "測試連線", notAvailable: "此版本的 Kindrel 不支援",
    themeAuto: "自動", themeLight: "淺色", themeDark: "深色", devices: "裝置", howToFix: "修正方法",
    all: "全部", free: "閒置", busy: "使用中", locked: "已鎖定", banned: "已被雲端封鎖", blocked: "已封鎖",
    filterBanned: "雲端封鎖", lock: "鎖定", unlock: "解鎖", usb: "USB", transceiver: "收發信機", receiver: "接收機",
    bannedBanner: "遠端伺服器已封鎖此裝置。請聯絡技術支援。",
    noDevices: "尚無裝置", noDevicesHint: "透過區域網路或 USB 連接無線電，它會自動出現在這裡。",
    offlineHint: "與 QueldaCloud 的連線已中斷。連線恢復後便會列出無線電。",
    noMatch: "沒有處於此狀態的裝置", noMatchHint: "選擇其他篩選條件以查看您的裝置。",
    settingsUnread: "無法讀取設定（%s）。此次啟動前儲存的鎖定與雲端封鎖可能已遺失：請檢查下方的鎖定。",
    version: "版本", build: "組建", copy: "複製", copied: "已複製", refreshLocation: "重新整理位置",
    downloading: "正在下載", installing: "正在安裝", restarting: "正在重新啟動服務", restartingHint: "頁面將自動重新載入。",
    failed: "更新失敗", failedHint: "目前的版本仍可正常運作。",
    checkFailed: "檢查更新失敗",
    available: "版本 %s 已推出", youHave: "您目前的版本為 %s。", autoHint: "它將自動安裝。",
    later: "稍後", update: "立即更新", latest: "您使用的是最新版本", updatedTo: "已更新至 %s",
    confirmBusy: "有 %d 台裝置正在使用中。更新會重新啟動服務並中斷遠端工作階段。要立即更新嗎？",
    states: {
      ok: ["已連線至 QueldaCloud", "您的無線電可在您的帳戶中使用。", "線上"],
      connecting: ["正在連線至 QueldaCloud", "服務正在連線至雲端。", "連線中"],
      connection: ["未連線至 QueldaCloud", "無法連上雲端。請檢查網際網路連線；服務會持續重試。", "離線"],
      conflict: ["另一個安裝正在使用此檔案", "另一個安裝使用了相同的 .qkf 檔案。", "衝突"],
      config: ["設定檔無效", ".qkf 檔案已過期或無效。", "設定錯誤"],
      unauthorized: ["雲端拒絕了簽章", "最常見的原因是電腦時鐘不正確。", "遭拒"],
      outdated: ["此版本已不再受支援", "請安裝最新版本以重新連線。", "已過時"],
      "rate-limited": ["連線嘗試次數過多", "重新連線已暫停一段時間。", "已暫停"],
      "config-missing": ["沒有設定檔", "程式資料夾中沒有 .qkf 檔案。", "無檔案"],
      "config-many": ["有多個設定檔", "程式資料夾中有多個 .qkf 檔案。", "多個檔案"]
    },
    steps: {
      account: "登入您的帳戶頁面", newConfig: "為另一個地點建立設定",
      download: "將新的 .qkf 檔案下載到程式資料夾：", restart: "重新啟動服務：",
      restartMac: "在「活動監視器」中重新啟動服務", orOff: "或關閉另一個安裝",
      refresh: "重新產生此設定的金鑰", replace: "下載該檔案並取代以下位置中的舊檔案：",
      clock: "檢查日期、時間和時區，並開啟時間同步", installer: "下載最新的安裝程式",
      over: "覆蓋安裝於目前版本之上（.qkf 檔案會保留）", wait: "等待幾分鐘",
      onlyOne: "確認只有一個安裝使用此檔案", keepOne: "只保留一個 .qkf 檔案，位於：",
      admin: "在以系統管理員身分執行的命令提示字元中"
    }
  };
  T["zh-Hans"] = {
    updates: "更新", connection: "连接", autoUpdate: "自动更新", check: "检查更新",
    checking: "正在检查…", test: "测试连接", notAvailable: "此版本的 Kindrel 不支持",
    themeAuto: "自动", themeLight: "浅色", themeDark: "深色", devices: "设备", howToFix: "解决方法",
    all: "全部", free: "空闲", busy: "使用中", locked: "已锁定", banned: "已被云端封锁", blocked: "已封锁",
    filterBanned: "云端封锁", lock: "锁定", unlock: "解锁", usb: "USB", transceiver: "收发信机", receiver: "接收机",
    bannedBanner: "远程服务器已封锁此设备。请联系技术支持。",
    noDevices: "暂无设备", noDevicesHint: "通过局域网或 USB 连接电台，它会自动出现在这里。",
    offlineHint: "与 QueldaCloud 的连接已断开。连接恢复后将列出电台。",
    noMatch: "没有处于此状态的设备", noMatchHint: "选择其他筛选条件以查看您的设备。",
    settingsUnread: "无法读取设置（%s）。此次启动前保存的锁定和云端封锁可能已丢失：请检查下方的锁定。",
    version: "版本", build: "构建", copy: "复制", copied: "已复制", refreshLocation: "刷新位置",
    downloading: "正在下载", installing: "正在安装", restarting: "正在重启服务", restartingHint: "页面将自动重新加载。",
    failed: "更新失败", failedHint: "当前版本仍可正常使用。",
    checkFailed: "检查更新失败",
    available: "版本 %s 可用", youHave: "您当前的版本为 %s。", autoHint: "它将自动安装。",
    later: "稍后", update: "立即更新", latest: "您使用的是最新版本", updatedTo: "已更新到 %s",
    confirmBusy: "有 %d 台设备正在使用。更新会重启服务并中断远程会话。现在更新吗？",
    states: {
      ok: ["已连接到 QueldaCloud", "您的电台可在您的账户中使用。", "在线"],
      connecting: ["正在连接 QueldaCloud", "服务正在连接云端。", "连接中"],
      connection: ["未连接到 QueldaCloud", "无法访问云端。请检查互联网连接；服务会继续重试。", "离线"],
      conflict: ["另一个安装正在使用此文件", "另一个安装使用了相同的 .qkf 文件。", "冲突"],
      config: ["配置文件无效", ".qkf 文件已过期或无效。", "配置错误"],
      unauthorized: ["云端拒绝了签名", "最常见的原因是计算机时钟不准确。", "被拒绝"],
      outdated: ["此版本已不再受支持", "请安装最新版本以重新连接。", "已过时"],
      "rate-limited": ["连接尝试过多", "重新连接已暂停一段时间。", "已暂停"],
      "config-missing": ["没有配置文件", "程序文件夹中没有 .qkf 文件。", "无文件"],
      "config-many": ["存在多个配置文件", "程序文件夹中有多个 .qkf 文件。", "多个文件"]
    },
    steps: {
      account: "登录您的账户页面", newConfig: "为另一个地点创建配置",
      download: "将新的 .qkf 文件下载到程序文件夹：", restart: "重启服务：",
      restartMac: "在“活动监视器”中重启服务", orOff: "或者关闭另一个安装",
      refresh: "刷新此配置的密钥", replace: "下载该文件并替换以下位置中的旧文件：",
      clock: "检查日期、时间和时区，并开启时间同步", installer: "下载最新的安装程序",
      over: "覆盖安装到当前版本之上（.qkf 文件会保留）", wait: "等待几分钟",
      onlyOne: "确保只有一个安装使用此文件", keepOne: "只保留一个 .qkf 文件，位于：",
      admin: "在以管理员身份运行的命令提示符中"
    }
  };

  var $ = function (id) { return document.getElementById(id); };
  function store(kind, key, value) {
    try {
      var s = kind === "local" ? localStorage : sessionStorage;
      if (value === undefined) return s.getItem(key);
      if (value === null) s.removeItem(key); else s.setItem(key, value);
    } catch (e) { return null; }
    return null;
  }
  function fmt(text) {
    var args = Array.prototype.slice.call(arguments, 1);
    return text.replace(/%[sd]/g, function () { return String(args.shift()); });
  }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // --- language -------------------------------------------------------------------------------
  var LANGS = ["en", "ru", "zh-Hant", "zh-Hans"];
  function pickLang() {
    var q = new URLSearchParams(location.search).get("lang");
    if (LANGS.indexOf(q) >= 0) return q;
    var s = store("local", "kindrel.lang");
    if (LANGS.indexOf(s) >= 0) return s;
    var list = navigator.languages || [navigator.language || ""];
    for (var i = 0; i < list.length; i++) {
      var l = String(list[i]);
      if (/^ru/i.test(l)) return "ru";
      if (/^zh/i.test(l)) return /^zh-(Hant|TW|HK|MO)/i.test(l) ? "zh-Hant" : "zh-Hans";
      if (/^en/i.test(l)) return "en";
    }
    return "en";
  }
  var lang = pickLang();
  var t = function () { return T[lang]; };

  // --- page state -----------------------------------------------------------------------------
  var devices = null; // serial -> device; null until the first list
  var filter = "all";
  var cloudWord = "connecting";
  var cloudShown = null;
  var settingsError = ""; // why saved locks and bans may be missing, from /api/status
  var update = null; // the last proper updater status
  var flash = null;
  var watch = null;
  var osName = store("local", "kindrel.os") || (/win/i.test(navigator.platform) ? "windows" : /mac/i.test(navigator.platform) ? "macos" : "linux");

  function api(method, path, body) {
    var init = { method: method, headers: {} };
    if (body !== undefined) { init.headers["Content-Type"] = "application/json"; init.body = JSON.stringify(body); }
    return fetch(path, init).then(function (r) {
      var type = r.headers.get("Content-Type") || "";
      var read = type.indexOf("application/json") === 0 ? r.json() : r.text();
      return read.then(function (data) {
        if (!r.ok) {
          console.error(method + " " + path + ": " + r.status, data);
          var err = new Error(String(r.status));
          err.status = r.status; err.data = data;
          throw err;
        }
        return data;
      });
    }, function (e) { console.error(method + " " + path, e); throw e; });
  }

  // --- devices --------------------------------------------------------------------------------
  function modelOf(serial) {
    var p = String(serial || "").slice(0, 5);
    for (var i = 0; i < MODELS.length - 1; i++) if (MODELS[i].prefix === p) return MODELS[i];
    return MODELS[MODELS.length - 1];
  }
  function statusOf(d) { return d.isBanned ? "banned" : d.isBlocked ? "locked" : d.isBusy ? "busy" : "free"; }
  function label(d) {
    var s = statusOf(d);
    if (s === "locked" && d.isBusy) return t().locked + " · " + t().busy.toLowerCase();
    return t()[s];
  }
  function renderDevices() {
    var shelves = $("shelves");
    if (devices === null) return;
    var list = Object.keys(devices).map(function (k) { return devices[k]; });
    var counts = { all: list.length, free: 0, busy: 0, locked: 0, banned: 0 };
    list.forEach(function (d) { counts[statusOf(d)]++; });
    $("device-count").textContent = String(list.length);
    Array.prototype.forEach.call($("filters").children, function (b) {
      var f = b.dataset.filter;
      b.textContent = (f === "banned" ? t().filterBanned : t()[f]) + " " + counts[f];
      b.disabled = counts[f] === 0 && f !== filter;
      b.setAttribute("aria-pressed", f === filter ? "true" : "false");
    });
    shelves.textContent = "";
    var visible = 0;
    MODELS.forEach(function (m) {
      var own = list.filter(function (d) { return modelOf(d.serial) === m; });
      if (own.length === 0) return;
      own.sort(function (a, b) { return a.serial < b.serial ? -1 : a.serial > b.serial ? 1 : 0; });
      var names = lang === "ru" ? m.ru : m.name;
      var shelf = el("section", "shelf");
      shelf.dataset.model = m.key;
      var pic = el("div", "picture");
      if (PICTURES[m.picture]) {
        var img = el("img"); img.src = "/static/devices/" + m.picture + ".webp"; img.alt = ""; pic.appendChild(img);
      } else {
        pic.appendChild(el("span", "ghost", names[0]));
      }
      shelf.appendChild(pic);
      var head = el("div", "shelf-head");
      var name = el("h3", "model-name");
      name.appendChild(el("b", null, names[0]));
      if (names[1]) name.appendChild(document.createTextNode(" " + names[1]));
      head.appendChild(name);
      head.appendChild(el("span", "kind", t()[m.kind] + " · " + own.length));
      shelf.appendChild(head);
      var rows = el("div", "rows");
      own.forEach(function (d) {
        var s = statusOf(d);
        var row = el("div", "row");
        row.dataset.serial = d.serial;
        row.dataset.status = s;
        if (filter !== "all" && filter !== s) row.hidden = true; else visible++;
        row.appendChild(el("span", "status status-" + s, label(d)));
        row.appendChild(el("span", "serial", d.serial || "—"));
        row.appendChild(el("span", "address", d.ip && d.port ? d.ip + ":" + d.port : t().usb));
        var btn = el("button", "lock");
        btn.type = "button";
        if (d.isBanned) {
          btn.textContent = t().blocked; btn.disabled = true;
          row.appendChild(btn);
          row.appendChild(el("div", "banner", t().bannedBanner));
        } else {
          btn.appendChild(lockIcon(d.isBlocked));
          btn.appendChild(document.createTextNode(d.isBlocked ? t().unlock : t().lock));
          btn.addEventListener("click", function () { toggleLock(d.serial); });
          row.appendChild(btn);
        }
        rows.appendChild(row);
      });
      shelf.appendChild(rows);
      shelves.appendChild(shelf);
    });
    var empty = $("empty");
    empty.hidden = visible > 0;
    $("empty-title").textContent = list.length === 0 ? t().noDevices : t().noMatch;
    // Radios are looked for only while the cloud link is up: offline, an empty list says so.
    var emptyHint = cloudWord === "ok" ? t().noDevicesHint : t().offlineHint;
    $("empty-hint").textContent = list.length === 0 ? emptyHint : t().noMatchHint;
  }
  function renderSettingsNotice() {
    var n = $("settings-notice");
    n.hidden = !settingsError;
    n.textContent = settingsError ? fmt(t().settingsUnread, settingsError) : "";
  }
  function lockIcon(closed) {
    var ns = "http://www.w3.org/2000/svg";
    var svg = document.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", "0 0 12 14");
    svg.setAttribute("aria-hidden", "true");
    var body = document.createElementNS(ns, "rect");
    body.setAttribute("x", "1"); body.setAttribute("y", "6"); body.setAttribute("width", "10");
    body.setAttribute("height", "7"); body.setAttribute("rx", "1.5"); body.setAttribute("fill", "currentColor");
    var shackle = document.createElementNS(ns, "path");
    shackle.setAttribute("d", closed ? "M3.5 6V4a2.5 2.5 0 0 1 5 0v2" : "M3.5 6V4a2.5 2.5 0 0 1 5 0");
    shackle.setAttribute("fill", "none"); shackle.setAttribute("stroke", "currentColor"); shackle.setAttribute("stroke-width", "1.5");
    svg.appendChild(body); svg.appendChild(shackle);
    return svg;
  }
  function loadDevices() {
    return api("GET", "/api/devices").then(function (list) {
      var next = {};
      (list || []).forEach(function (d) { next[d.serial] = d; });
      devices = next;
      renderDevices();
    }, function () {});
  }
  function toggleLock(serial) {
    var d = devices && devices[serial];
    if (!d || d.isBanned) return;
    d.isBlocked = !d.isBlocked;
    renderDevices();
    api("POST", "/api/devices", { serial: serial, block: d.isBlocked }).catch(loadDevices);
  }
  $("filters").addEventListener("click", function (e) {
    var f = e.target.dataset && e.target.dataset.filter;
    if (f) { filter = f; renderDevices(); }
  });

  // --- cloud card -----------------------------------------------------------------------------
  function step(parent, text, code, link) {
    var li = el("li");
    li.appendChild(document.createTextNode(text));
    if (link) { li.appendChild(document.createTextNode(" ")); var a = el("a", null, link); a.href = link; a.target = "_blank"; a.rel = "noopener"; li.appendChild(a); }
    if (code) {
      var line = el("div", "code");
      line.appendChild(el("code", null, code));
      var b = el("button", "copy", t().copy);
      b.type = "button";
      b.addEventListener("click", function () { copyText(code, b); });
      line.appendChild(b);
      li.appendChild(line);
    }
    parent.appendChild(li);
  }
  function copyText(text, button) {
    var done = function () { button.textContent = t().copied; setTimeout(function () { button.textContent = t().copy; }, 1600); };
    if (navigator.clipboard && window.isSecureContext) { navigator.clipboard.writeText(text).then(done, function () {}); return; }
    var area = el("textarea"); area.value = text; area.style.position = "fixed"; area.style.opacity = "0";
    document.body.appendChild(area); area.select();
    try { if (document.execCommand("copy")) done(); } catch (e) {}
    document.body.removeChild(area);
  }
  function restartStep(ol) {
    var o = OS[osName], s = t().steps;
    if (o.restart) step(ol, s.restart + (o.admin ? " (" + s.admin + ")" : ""), o.restart); else step(ol, s.restartMac);
  }
  function renderCloud(force) {
    var info = t().states[cloudWord];
    if (!info) return;
    var card = $("cloud-card");
    card.dataset.tone = cloudWord === "ok" ? "ok" : cloudWord === "connecting" ? "connecting" : "error";
    $("cloud-chip").textContent = "QueldaCloud · " + info[2];
    if (cloudShown !== cloudWord || force) {
      $("cloud-title").textContent = info[0];
      $("cloud-desc").textContent = info[1];
      card.classList.remove("fade"); void card.offsetWidth; card.classList.add("fade");
      var ol = $("cloud-steps"), s = t().steps, dir = OS[osName].dir, acc = ACCOUNT[lang];
      ol.textContent = "";
      var steps = {
        conflict: function () { step(ol, s.account, null, acc); step(ol, s.newConfig); step(ol, s.download, dir); restartStep(ol); step(ol, s.orOff); },
        config: function () { step(ol, s.account, null, acc); step(ol, s.refresh); step(ol, s.replace, dir); restartStep(ol); },
        unauthorized: function () { step(ol, s.clock); step(ol, s.account, null, acc); step(ol, s.refresh); step(ol, s.replace, dir); restartStep(ol); },
        outdated: function () { step(ol, s.account, null, acc); step(ol, s.installer); step(ol, s.over); restartStep(ol); },
        "rate-limited": function () { step(ol, s.wait); step(ol, s.onlyOne); restartStep(ol); },
        "config-missing": function () { step(ol, s.account, null, acc); step(ol, s.download, dir); restartStep(ol); },
        "config-many": function () { step(ol, s.keepOne, dir); restartStep(ol); }
      }[cloudWord];
      $("cloud-fix").hidden = !steps;
      if (steps) steps();
      Array.prototype.forEach.call($("os-switch").children, function (b) { b.setAttribute("aria-pressed", b.dataset.os === osName ? "true" : "false"); });
      cloudShown = cloudWord;
    }
  }
  $("os-switch").addEventListener("click", function (e) {
    var os = e.target.dataset && e.target.dataset.os;
    if (os) { osName = os; store("local", "kindrel.os", os); renderCloud(true); }
  });
  function loadCloud() {
    return api("GET", "/api/kindrel").then(function (s) {
      if (s && t().states[s.state]) { cloudWord = s.state; renderCloud(false); renderDevices(); }
    }, function () {});
  }

  // --- updates --------------------------------------------------------------------------------
  var BUSY = { downloading: 1, installing: 1, restarting: 1 };
  function pending() { return update && update.available && update.latest !== update.current; }
  function renderUpdate(local) {
    var bar = $("update-bar"), title = $("update-title"), detail = $("update-detail");
    var later = $("update-later"), now = $("update-now"), prog = $("update-progress");
    later.textContent = t().later; now.textContent = t().update;
    $("settings-badge").hidden = !pending();
    $("menu-auto").textContent = t().autoUpdate;
    $("menu-check").textContent = t().check;
    $("menu-auto").setAttribute("aria-checked", update && update.auto ? "true" : "false");
    var off = !update;
    $("menu-auto").setAttribute("aria-disabled", off ? "true" : "false");
    $("menu-check").setAttribute("aria-disabled", off ? "true" : "false");
    $("menu-update-note").hidden = !off;
    $("menu-update-note").textContent = t().notAvailable;
    var state = local || (update && update.state);
    bar.hidden = false; prog.hidden = true; later.hidden = true; now.hidden = true;
    bar.dataset.state = state || "";
    if (state === "downloading") {
      title.textContent = t().downloading + " " + (update.latest || "");
      detail.textContent = (update.progress || 0) + "%";
      prog.hidden = false; prog.classList.remove("indeterminate");
      $("update-progress-fill").style.width = (update.progress || 0) + "%";
    } else if (state === "installing") {
      title.textContent = t().installing + " " + (update.latest || "");
      detail.textContent = ""; prog.hidden = false; prog.classList.add("indeterminate");
    } else if (state === "restarting") {
      title.textContent = t().restarting; detail.textContent = t().restartingHint;
    } else if (state === "error") {
      title.textContent = t().failed; detail.textContent = t().failedHint;
      later.hidden = false; now.hidden = false;
    } else if (pending() && store("session", "kindrel.updateLater") !== update.latest) {
      title.textContent = fmt(t().available, update.latest);
      detail.textContent = fmt(t().youHave, update.current) + (update.auto ? " " + t().autoHint : "");
      later.hidden = false; now.hidden = false;
    } else if (update && update.error) {
      title.textContent = t().checkFailed; detail.textContent = update.error;
    } else if (flash) {
      title.textContent = flash; detail.textContent = "";
    } else {
      bar.hidden = true;
    }
  }
  function showFlash(text) {
    flash = text; renderUpdate();
    setTimeout(function () { if (flash === text) { flash = null; renderUpdate(); } }, 6000);
  }
  function takeStatus(s) {
    if (!s || typeof s.current !== "string") return;
    update = s;
    if (BUSY[s.state] && !watch) startWatch(store("session", "kindrel.updateFrom") || s.current);
    renderUpdate();
  }
  function loadUpdate() {
    if (watch) return Promise.resolve();
    return api("GET", "/api/update").then(takeStatus, function () {});
  }
  function startWatch(from) {
    store("session", "kindrel.updateFrom", from);
    var begun = Date.now();
    watch = setInterval(function () {
      if (Date.now() - begun > 180000) { stopWatch(); renderUpdate("error"); return; }
      api("GET", "/api/update").then(function (s) {
        update = s;
        if (s.state === "error") { stopWatch(); renderUpdate(); return; }
        if (!BUSY[s.state]) {
          stopWatch();
          if (s.current !== from) { store("session", "kindrel.updatedTo", s.current); location.reload(); return; }
        }
        renderUpdate();
      }, function () { renderUpdate("restarting"); });
    }, 1000);
  }
  function stopWatch() { clearInterval(watch); watch = null; store("session", "kindrel.updateFrom", null); }
  function install(force) {
    if (!update) return;
    var from = update.current;
    api("POST", "/api/update", { action: "install", force: force }).then(function (s) {
      update = s; startWatch(from); renderUpdate();
    }, function (e) {
      var code = e.data && e.data.code;
      if (e.status === 409 && code === "DEVICES_BUSY") {
        if (window.confirm(fmt(t().confirmBusy, Math.max(1, update.devicesBusy || 0)))) install(true);
      } else if (e.status === 409 && code === "MANUAL_INSTALL") {
        if (update.downloadUrl) window.open(update.downloadUrl, "_blank", "noopener");
      } else {
        renderUpdate("error");
      }
    });
  }
  $("update-now").addEventListener("click", function () { install(false); });
  $("update-later").addEventListener("click", function () {
    if (update && update.latest) store("session", "kindrel.updateLater", update.latest);
    renderUpdate();
  });
  $("menu-auto").addEventListener("click", function (e) {
    e.stopPropagation();
    if (!update) return;
    var was = update.auto;
    update.auto = !was; renderUpdate();
    api("POST", "/api/update", { auto: !was }).then(takeStatus, function () { update.auto = was; renderUpdate(); });
  });
  $("menu-check").addEventListener("click", function () {
    if (!update) return;
    store("session", "kindrel.updateLater", null);
    $("menu-check").textContent = t().checking;
    api("POST", "/api/update", { action: "check" }).then(function (s) {
      takeStatus(s);
      if (!pending() && !s.error) showFlash(t().latest);
    }, loadUpdate);
  });

  // --- menus, theme, clock, location, version ---------------------------------------------------
  function menu(root) {
    var button = root.querySelector(".menu-button"), list = root.querySelector(".menu-list");
    function items() { return Array.prototype.filter.call(list.querySelectorAll("button"), function (b) { return b.getAttribute("aria-disabled") !== "true"; }); }
    function open(last) {
      list.hidden = false; button.setAttribute("aria-expanded", "true");
      var all = items(), sel = list.querySelector('[aria-checked="true"]');
      var target = last ? all[all.length - 1] : (sel && all.indexOf(sel) >= 0 ? sel : all[0]);
      if (target) target.focus();
    }
    function close(focus) { list.hidden = true; button.setAttribute("aria-expanded", "false"); if (focus) button.focus(); }
    button.addEventListener("click", function () { if (list.hidden) open(false); else close(false); });
    button.addEventListener("keydown", function (e) {
      if (e.key === "Enter" || e.key === " " || e.key === "ArrowDown") { e.preventDefault(); open(false); }
      if (e.key === "ArrowUp") { e.preventDefault(); open(true); }
    });
    list.addEventListener("keydown", function (e) {
      var all = items(), i = all.indexOf(document.activeElement);
      if (e.key === "ArrowDown") { e.preventDefault(); all[(i + 1) % all.length].focus(); }
      else if (e.key === "ArrowUp") { e.preventDefault(); all[(i - 1 + all.length) % all.length].focus(); }
      else if (e.key === "Home") { e.preventDefault(); all[0].focus(); }
      else if (e.key === "End") { e.preventDefault(); all[all.length - 1].focus(); }
      else if (e.key === "Escape") { e.preventDefault(); close(true); }
      else if (e.key === "Tab") close(false);
    });
    document.addEventListener("click", function (e) { if (!root.contains(e.target)) close(false); });
    list.addEventListener("click", function (e) { if (e.target.getAttribute("role") !== "menuitemcheckbox") close(false); });
  }
  menu($("settings-menu"));
  menu($("lang-menu"));

  function applyTheme(theme) {
    var root = document.documentElement;
    if (theme === "light" || theme === "dark") root.dataset.theme = theme; else delete root.dataset.theme;
    var dark = theme === "dark" || (theme !== "light" && window.matchMedia && matchMedia("(prefers-color-scheme: dark)").matches);
    document.querySelector('meta[name="theme-color"]').content = dark ? "#121211" : "#F2F2F0";
    Array.prototype.forEach.call($("theme-switch").children, function (b) { b.setAttribute("aria-checked", b.dataset.theme === theme ? "true" : "false"); });
  }
  var theme = store("local", "kindrel.theme") || "auto";
  $("theme-switch").addEventListener("click", function (e) {
    var th = e.target.dataset && e.target.dataset.theme;
    if (th) { theme = th; store("local", "kindrel.theme", th); applyTheme(th); }
  });
  $("lang-menu").querySelector(".menu-list").addEventListener("click", function (e) {
    var l = e.target.dataset && e.target.dataset.lang;
    if (l) { lang = l; store("local", "kindrel.lang", l); texts(); }
  });

  function tick() {
    var d = new Date();
    $("clock").textContent = String(d.getUTCHours()).padStart(2, "0") + ":" + String(d.getUTCMinutes()).padStart(2, "0") + " UTC";
  }
  function showLocation(l) {
    var ok = l && l.is_valid;
    var narrow = window.matchMedia && matchMedia("(max-width: 600px)").matches;
    $("location-text").textContent = ok ? (narrow ? l.city : l.country_code + ", " + l.city) : "—";
  }
  $("location-refresh").addEventListener("click", function () {
    var b = $("location-refresh");
    b.disabled = true;
    api("POST", "/api/location", { event: "update" }).then(showLocation, function () {}).then(function () { b.disabled = false; });
  });
  var versionText = "";
  function showVersion() {
    var v = (versionText.match(/\d+(\.\d+)+/) || [""])[0];
    var b = (versionText.match(/build:?\s*(\S+)/i) || ["", ""])[1];
    var text = v ? t().version + " " + v + (b ? " · " + t().build + " " + b : "") : "";
    $("footer-version").textContent = text;
    $("menu-version").textContent = text;
  }
  function texts() {
    document.documentElement.lang = lang;
    $("logo").src = lang === "ru" ? "/static/brand/logo-ru.svg" : "/static/brand/logo-en.svg";
    Array.prototype.forEach.call(document.querySelectorAll("[data-t]"), function (e) { e.textContent = t()[e.dataset.t]; });
    $("lang-button").textContent = lang === "zh-Hant" ? "繁" : lang === "zh-Hans" ? "简" : lang.toUpperCase();
    Array.prototype.forEach.call($("lang-menu").querySelectorAll("[data-lang]"), function (b) { b.setAttribute("aria-checked", b.dataset.lang === lang ? "true" : "false"); });
    var names = { auto: t().themeAuto, light: t().themeLight, dark: t().themeDark };
    Array.prototype.forEach.call($("theme-switch").children, function (b) { b.textContent = names[b.dataset.theme]; });
    $("menu-test").textContent = t().test;
    showVersion(); renderCloud(true); renderDevices(); renderSettingsNotice(); renderUpdate();
    $("location-refresh").setAttribute("aria-label", t().refreshLocation);
    showVersion(); renderCloud(true); renderDevices(); renderUpdate();
  }

  applyTheme(theme);
  texts();
  tick();
  setInterval(tick, 15000);
  var updated = store("session", "kindrel.updatedTo");
  if (updated) { store("session", "kindrel.updatedTo", null); showFlash(fmt(t().updatedTo, updated)); }
  api("GET", "/api/version").then(function (v) { versionText = String(v.version || ""); showVersion(); }, function () {});
  // This service has no connection test to ask about: its menu entry stays unavailable.
  api("GET", "/api/location").then(showLocation, function () { showLocation(null); });
  // Settings are read once, at the service's start: one look tells.
  api("GET", "/api/status").then(function (s) { settingsError = String((s && s.settingsError) || ""); renderSettingsNotice(); }, function () {});
  loadUpdate(); setInterval(loadUpdate, 600000);
  loadCloud(); setInterval(loadCloud, 2500);
  loadDevices(); setInterval(loadDevices, 8000);
  if (window.EventSource) {
    var source = new EventSource("/api/events");
    source.onmessage = function (m) {
      try { if (JSON.parse(m.data).event === "device-blocked") loadDevices(); } catch (e) {}
    };
  }
  if (window.KindrelHills) window.KindrelHills($("hills"));
  window.kindrelPage = { renderDevices: renderDevices, loadDevices: loadDevices, texts: T };
})();
