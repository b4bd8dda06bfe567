// Ids of the interface texts of ambrelle (2000-2999). Each is read through
// CLibStrings::InitString, so the language tables can translate it; when the
// tables give nothing, the English text of texts.cc stands in.
#pragma once

enum TextId : unsigned {
  // program and commands (2000-2049)
  kTxtAppDescription = 2000,
  kTxtVerifyDescription = 2001,
  kTxtCheckDescription = 2002,
  kTxtConfigDescription = 2003,
  kTxtConfigShowDescription = 2004,
  kTxtConfigGetDescription = 2005,
  kTxtConfigSetDescription = 2006,
  kTxtConfigResetDescription = 2007,
  kTxtUpdateDnsDescription = 2008,
  kTxtDemoDescription = 2009,
  kTxtExitCodesFooter = 2010,
  kTxtLangDescription = 2011,
  kTxtLangListDescription = 2012,

  // options (2050-2099)
  kTxtOptFiles = 2050,
  kTxtOptCsv = 2051,
  kTxtOptFormat = 2052,
  kTxtOptOutput = 2053,
  kTxtOptResume = 2054,
  kTxtOptLog = 2055,
  kTxtOptQuiet = 2056,
  kTxtOptThreads = 2057,
  kTxtOptTimeout = 2058,
  kTxtOptGroup = 2059,
  kTxtOptGroupSize = 2060,
  kTxtOptDns = 2061,
  kTxtOptSmtpPort = 2062,
  kTxtOptSet = 2063,
  kTxtOptAddresses = 2064,
  kTxtOptSettingName = 2065,
  kTxtOptSettingValue = 2066,
  kTxtOptNoGroup = 2067,
  kTxtOptLang = 2068,
  kTxtOptHelp = 2069,
  kTxtOptHelpAll = 2070,

  // options of the SMTP dialogue (2600-2609)
  kTxtOptClassicDialogue = 2600,
  // time limits of the SMTP dialogue's steps (2380-2389)
  kTxtOptConnectTimeout = 2380,
  kTxtOptGreetingTimeout = 2381,
  kTxtOptCommandTimeout = 2382,

  // errors (2100-2149); each is printed after "ambrelle: "
  kTxtErrCannotOpen = 2100,        // %s file, %s reason
  kTxtErrCannotRead = 2101,        // %s file, %s reason
  kTxtErrCannotWrite = 2102,       // %s file, %s reason
  kTxtErrUnknownSetting = 2103,    // %s name
  kTxtErrBadSettingValue = 2104,   // %s value, %s name
  kTxtErrResumeNeedsOutput = 2105,
  kTxtErrResumeMismatch = 2106,    // %s file
  kTxtErrResumeFormat = 2107,      // %s file
  kTxtErrBadSetOption = 2108,      // %s text
  kTxtErrNoTerminal = 2109,
  kTxtErrSettingReadOnly = 2110,   // %s name
  kTxtErrBadOptionValue = 2111,    // %s option, %s value
  kTxtErrTableNeedsTerminal = 2112,
  kTxtErrNoLanguages = 2113,
  kTxtErrSettingSecret = 2114,
  kTxtErrOutputIsInput = 2115,     // %s file

  // messages (2150-2199)
  kTxtPasswordPrompt = 2150,       // %s name
  kTxtSecretSet = 2151,
  kTxtSecretNotSet = 2152,
  kTxtSettingSaved = 2153,         // %s name
  kTxtSettingsReset = 2154,
  kTxtDnsUpdated = 2155,           // %s primary, %s secondary
  kTxtDnsFixed = 2156,
  kTxtInterruptedSoft = 2157,
  kTxtInterruptedHard = 2158,
  kTxtResumed = 2159,              // %i lines already done
  kTxtProgress = 2160,             // done, total, rate, left, counts (see progress.cc)
  kTxtDemoIntro = 2162,
  kTxtDemoParseOnly = 2163,
  kTxtDemoWorld = 2165,            // %s
  kTxtDnsUnchanged = 2166,         // %s primary, %s secondary

  // column headings (2200-2219)
  kTxtColLine = 2200,
  kTxtColAddress = 2201,
  kTxtColResult = 2202,
  kTxtColComment = 2203,
  kTxtColLog = 2204,
  kTxtColState = 2205,

  // record states for people (2220-2229)
  kTxtStateEmpty = 2220,
  kTxtStateReady = 2221,
  kTxtStateChecking = 2222,
  kTxtStateComplete = 2223,

  // explanations of verdicts in the demo (2230-2249)
  kTxtExplainExist = 2230,
  kTxtExplainBadSyntax = 2231,
  kTxtExplainNotExistDns = 2232,
  kTxtExplainNotExistSmtp = 2233,
  kTxtExplainUnknown = 2234,
  kTxtExplainFiltered = 2235,
  kTxtExplainParsed = 2236,

  // hardening of the store and of input files (2300-2399)
  kTxtStoreSystemError = 2300,  // path, system error
  kTxtStoreLocked = 2301,  // lock file
  kTxtStoreNotAFile = 2302,  // path
  kTxtStoreNotOwned = 2303,  // path
  kTxtStoreOthersCanWrite = 2304,  // path
  kTxtStoreOthersCanRead = 2305,  // path
  kTxtErrNotSaved = 2306,  // reason
  kTxtErrStoreRefused = 2307,  // reason
  kTxtLineTooLong = 2308,
  kTxtErrOutOfMemory = 2309,
  kTxtErrBinaryInput = 2310,  // file
  kTxtThreadsLimited = 2311,  // threads, limit, fitting
  kTxtOptMaxLine = 2312,

  // bulk runs: stopping, the closing summary (2500-2549)
  kTxtStopSoft = 2500,             // %s running, %s seconds
  kTxtStopHard = 2501,
  kTxtRunSummary = 2502,           // %s rows, %s seconds, %s per second, %s counts
  kTxtRunOutput = 2503,            // %s file
  kTxtRunSafe = 2504,              // %s safe, %s in order, %s file, %s waiting, %s journal
  kTxtRunContinue = 2505,          // %s command
  kTxtRunStdoutLost = 2506,        // %s rows written
  kTxtResumedJournal = 2507,       // %s rows, %s in order, %s from the journal
  kTxtOptHeader = 2508,
  kTxtOptStopWait = 2509,
  kTxtOptVersion = 2510,
  kTxtErrUnknownCommand = 2511,         // %s word, %s the commands
  kTxtErrUnknownCommandClosest = 2512,  // %s word, %s closest command
  kTxtWarnDnsServer = 2513,             // %s server, %s reason
  kTxtWarnNoDns = 2514,
  kTxtWarnProxy = 2515,                 // %s proxy, %s reason
  kTxtWarnSender = 2516,                // %s sender
  kTxtWarnHeloLocalhost = 2517,
  kTxtErrSetupFailed = 2518,            // %s reason
  kTxtSetupNoAnswer = 2519,             // %s seconds
  kTxtSetupNoSuchHost = 2520,           // %s host, %s resolver's reason
  kTxtSetupBadPort = 2521,
  kTxtSetupProxyRefused = 2522,
  kTxtWarning = 2523,                   // %s the warning
  kTxtOptPerExchanger = 2524,
  kTxtRunReasons = 2525,                // %s "reason n, ..."

  // address quality flags and their lists (3000-3099)
  kTxtListsDescription = 3000,
  kTxtListsShowDescription = 3001,
  kTxtListsUpdateDescription = 3002,
  kTxtOptListsDir = 3003,
  kTxtOptListsForce = 3004,
  kTxtOptSkipDisposable = 3005,
  kTxtSkippedDisposable = 3006,     // comment of a row left unchecked
  kTxtListLine = 3007,              // name, version, date, entries, bytes, source
  kTxtListBuiltIn = 3008,
  kTxtListInstalled = 3009,         // name, version, date, entries, path
  kTxtListsNoFiles = 3010,          // %s folder
  kTxtListRefused = 3011,           // %s file, %s why
  kTxtListOlder = 3012,             // %s file, %s its date, %s date in use
  kTxtListsNothingInstalled = 3013,
  kTxtListsInstalledUnusable = 3014,  // %s file, %s why
  kTxtListNotText = 3015,
  kTxtListNotAscii = 3016,          // %s line, %s entry
  kTxtListBadEntry = 3017,          // %s line, %s entry
  kTxtListBadDate = 3018,           // %s line
  kTxtListEmpty = 3019,
  kTxtListTooLarge = 3020,
  kTxtListCannotRead = 3021,        // %s system error

  // ambrelle serve (2800-2899)
  kTxtServeDescription = 2800,
  kTxtOptListen = 2801,
  kTxtOptNoAuth = 2802,
  kTxtOptNewToken = 2803,
  kTxtOptKeepDays = 2804,
  kTxtOptServeStopWait = 2805,
  kTxtOptMaxBody = 2806,
  kTxtOptMaxList = 2807,
  kTxtOptMaxJobs = 2808,
  kTxtOptMaxChecks = 2809,
  // verdicts: catch-all probe and retries (2400-2499)
  kTxtOptNoCatchAllProbe = 2400,
  kTxtOptRetryAfter = 2401,
  kTxtOptRetries = 2402,

  // ambrelle worker, serve --queue (2900-2999)
  kTxtWorkerDescription = 2900,
  kTxtOptQueue = 2901,
  kTxtOptDb = 2902,
  kTxtOptCredentials = 2903,
  kTxtOptQueueName = 2904,
  kTxtOptPrefetch = 2905,
};
