-- Wireshark dissector for the link frames of tessaline_rovendale.
--
-- A link frame is B5, route, length (frame size - 2), type, payload, checksum, AA. The phone
-- and aircraft links carry it as a line of hexadecimal text ended by CR LF on TCP (port 4080
-- on the module; the preference rovendale.tcp_ports names more, and a heuristic finds the
-- lines on any port); the serial link to the MCU carries it in binary. Serial captures use
-- link type USER0 (147): each packet is one direction byte (0 module to MCU, 1 MCU to module)
-- followed by the bytes of one write or read, as the rig's --capture writes them. Frames cut
-- by a packet boundary are put together again, on TCP by Wireshark's reassembly, on the
-- serial link here.
--
-- For each frame: route, length, type with the name the daemon knows it by, sequence byte,
-- payload, checksum with its verification, and the fields of known frames (version texts,
-- Wi-Fi settings and their results, upgrade progress and result, LED, the controller's 0xC6
-- status and the phone fields of 0xC7). Filter on rovendale.*, for example
-- rovendale.name == "get_fw_version" or rovendale.checksum.status == 0.
--
-- Use: tshark -X lua_script:tools/wireshark/rovendale.lua -r capture.pcapng
--      or copy this file into Wireshark's personal plugins folder.

local rovendale = Proto("rovendale", "Tessaline link frame")
local serial = Proto("rovendale_serial", "Tessaline serial link")

local ROUTE_N, ROUTE_B = 0x6E, 0x62

local route_names = {
    [0x61] = "'a', aircraft", [0x62] = "'b', controller", [0x63] = "'c', aircraft",
    [0x64] = "'d', aircraft", [0x6E] = "'n', module (local)", [0xBF] = "0xBF, back to controller",
}
local direction_names = { [0] = "module to MCU", [1] = "MCU to module" }
local result_names = { [0] = "done", [1] = "refused" }
local mode_names = { [0] = "access point only", [1] = "station plus access point",
                     [2] = "restart Wi-Fi" }

-- The types the daemon knows, by route: the phone's local commands and the module's own frames
-- on route 'n', the controller's frames on route 'b'.
local type_names = {
    [ROUTE_N] = {
        [0x06] = "get_fw_version", [0x07] = "get_hw_version", [0x21] = "set_txpower",
        [0xAB] = "set_ap_key", [0xAC] = "start_upgrade", [0xD0] = "set_sta_ssid_key",
        [0xD1] = "get_ssids", [0xD2] = "get_upgrade_progress", [0xD3] = "set_wifi_mode",
        [0xE0] = "start command", [0xE1] = "reboot command", [0xE2] = "upgrade command",
        [0xE4] = "command -f", [0xE5] = "Wi-Fi LED", [0xE6] = "command -n",
    },
    [ROUTE_B] = { [0xA3] = "for the phone", [0xA4] = "for the phone", [0xA5] = "for the phone",
                  [0xC6] = "status", [0xC7] = "phone fields" },
}

local f = {
    text = ProtoField.string("rovendale.text", "Text line"),
    junk = ProtoField.bytes("rovendale.junk", "Bytes before the frame start"),
    direction = ProtoField.uint8("rovendale.direction", "Direction", base.DEC, direction_names),
    start = ProtoField.uint8("rovendale.start", "Start", base.HEX),
    route = ProtoField.uint8("rovendale.route", "Route", base.HEX, route_names),
    length = ProtoField.uint8("rovendale.length", "Length", base.DEC),
    type = ProtoField.uint8("rovendale.type", "Type", base.HEX),
    name = ProtoField.string("rovendale.name", "Name"),
    kind = ProtoField.string("rovendale.kind", "Request or reply"),
    seq = ProtoField.uint8("rovendale.seq", "Sequence byte", base.HEX),
    payload = ProtoField.bytes("rovendale.payload", "Payload"),
    checksum = ProtoField.uint8("rovendale.checksum", "Checksum", base.HEX),
    checksum_calc = ProtoField.uint8("rovendale.checksum.calculated", "Calculated checksum",
                                     base.HEX),
    checksum_status = ProtoField.uint8("rovendale.checksum.status", "Checksum status", base.DEC,
                                       { [0] = "Bad", [1] = "Good" }),
    frame_end = ProtoField.uint8("rovendale.end", "End", base.HEX),
    value = ProtoField.uint8("rovendale.value", "Value", base.DEC),
    result = ProtoField.uint8("rovendale.result", "Result", base.DEC, result_names),
    txpower = ProtoField.uint8("rovendale.txpower", "Transmit power (dBm)", base.DEC),
    wifi_mode = ProtoField.uint8("rovendale.wifi_mode", "Wi-Fi mode", base.DEC, mode_names),
    progress = ProtoField.uint8("rovendale.progress", "Upgrade progress (%)", base.DEC),
    led = ProtoField.uint8("rovendale.led", "Wi-Fi LED", base.DEC, { [1] = "on" }),
    version = ProtoField.string("rovendale.version", "Version"),
    ssid = ProtoField.string("rovendale.ssid", "Station SSID"),
    key = ProtoField.string("rovendale.key", "Station key"),
    password = ProtoField.string("rovendale.password", "Access point password"),
    ap_ssid = ProtoField.string("rovendale.ap_ssid", "Access point SSID"),
    sta_ssid = ProtoField.string("rovendale.sta_ssid", "Station SSID"),
    c6_level = ProtoField.uint16("rovendale.c6.level", "Level (bytes 8-9)", base.DEC),
    c6_latitude = ProtoField.int32("rovendale.c6.latitude", "Latitude (1e-7 degree)", base.DEC),
    c6_longitude = ProtoField.int32("rovendale.c6.longitude", "Longitude (1e-7 degree)",
                                    base.DEC),
    c6_restart = ProtoField.uint8("rovendale.c6.restart", "Restart request (byte 36)", base.HEX,
                                  { [0xFE] = "restart Wi-Fi" }),
    c6_region = ProtoField.uint8("rovendale.c6.region_flag", "Region flag (byte 37)", base.HEX),
    c7_select12 = ProtoField.uint8("rovendale.c7.byte12", "Byte 12", base.HEX),
    c7_select13 = ProtoField.uint8("rovendale.c7.byte13", "Byte 13", base.HEX),
    c7_field24 = ProtoField.uint8("rovendale.c7.byte24", "Phone field (byte 24)", base.HEX),
    c7_field25 = ProtoField.uint32("rovendale.c7.bytes25_28", "Phone field (bytes 25-28)",
                                   base.HEX),
    c7_field29 = ProtoField.uint32("rovendale.c7.bytes29_32", "Phone field (bytes 29-32)",
                                   base.HEX),
}
local field_list = {}
for _, v in pairs(f) do field_list[#field_list + 1] = v end
rovendale.fields = field_list

local e_checksum = ProtoExpert.new("rovendale.checksum.bad", "Bad checksum",
                                   expert.group.CHECKSUM, expert.severity.ERROR)
local e_malformed = ProtoExpert.new("rovendale.malformed", "Malformed frame",
                                    expert.group.MALFORMED, expert.severity.ERROR)
local e_hex = ProtoExpert.new("rovendale.bad_hex", "Not a hexadecimal digit (read as 0)",
                              expert.group.MALFORMED, expert.severity.WARN)
rovendale.experts = { e_checksum, e_malformed, e_hex }

rovendale.prefs.tcp_ports = Pref.range("TCP ports", "4080",
    "Server ports of the phone and aircraft links (4080 on the module); frames sent to one "
    .. "of them count as requests, frames from one as replies", 65535)

rovendale.prefs.heuristic = Pref.bool("Find text links on any port", true,
    "Take a TCP connection whose data begins with a text frame as a phone or aircraft link")

-- Running sum of running sums over the length, type and payload bytes.
local function checksum_of(tvb, n)
    local a, b = 0, 0
    for i = 2, n - 3 do
        a = (a + tvb(i, 1):uint()) % 256
        b = (b + a) % 256
    end
    return b
end

local function in_ports(port)
    for part in tostring(rovendale.prefs.tcp_ports):gmatch("[^,%s]+") do
        local lo, hi = part:match("^(%d+)-(%d+)$")
        lo = tonumber(lo or part)
        hi = tonumber(hi or part)
        if lo and port >= lo and port <= hi then
            return true
        end
    end
    return false
end

-- Who sent a frame, as far as the capture tells: "to_module"/"from_module" on the serial link
-- and for a TCP server port in the preference (the phone link's server is the module), else nil.
local function sender(pinfo, dir)
    if dir ~= nil then
        return dir == 1 and "to_module" or "from_module"
    end
    if in_ports(pinfo.dst_port) then
        return "to_module"
    elseif in_ports(pinfo.src_port) then
        return "from_module"
    end
    return nil
end

local function text_of(tvb, first, last)
    if last < first then
        return ""
    end
    return tvb(first, last - first + 1):raw()
end

-- Whether a route-'n' frame of a local command is the phone's request or the module's reply:
-- by the sender when known, else by its shape.
local function kind_of(ftype, n, who, last_payload)
    if who == "to_module" then
        return "request"
    elseif who == "from_module" then
        return "reply"
    end
    if n == 7 then
        return "request"
    end
    if ftype == 0x06 or ftype == 0x07 or ftype == 0xD1 or ftype == 0xD2 or ftype == 0xAC then
        return "reply"
    end
    if n == 8 and (ftype == 0xD0 or ftype == 0xAB) then
        return "reply"
    end
    if ftype == 0xD0 or ftype == 0xAB then
        return "request"
    end
    if ftype == 0x21 and n == 8 then
        return last_payload <= 1 and "reply" or "request"
    end
    return nil
end

-- The fields of a known frame; returns a short text for the Info column.
local function known_fields(ftvb, tree, route, ftype, n, who)
    local pl_last = n - 3 -- index of the last payload byte
    local info = ""
    if route == ROUTE_N then
        local name = type_names[ROUTE_N][ftype]
        if name == nil then
            return ""
        end
        if ftype >= 0xE0 then
            if ftype == 0xE5 and n == 8 then
                tree:add(f.led, ftvb(5, 1))
                return ftvb(5, 1):uint() == 1 and " on" or string.format(" %d", ftvb(5, 1):uint())
            end
            return ""
        end
        local kind = kind_of(ftype, n, who, n == 8 and ftvb(5, 1):uint() or 0)
        if kind ~= nil then
            tree:add(f.kind, kind)
            info = " " .. kind
        end
        if n == 8 then
            local v = ftvb(5, 1)
            if ftype == 0xD2 then
                tree:add(f.progress, v)
                return info .. string.format(" %d %%", v:uint())
            elseif ftype == 0xAC or (kind == "reply" and ftype ~= 0xD3) then
                tree:add(f.result, v)
                return info .. ": " .. (result_names[v:uint()] or tostring(v:uint()))
            elseif kind == "request" and ftype == 0x21 then
                tree:add(f.txpower, v)
                return info .. string.format(" %d dBm", v:uint())
            elseif kind == "request" and ftype == 0xD3 then
                tree:add(f.wifi_mode, v)
                return info .. ": " .. (mode_names[v:uint()] or tostring(v:uint()))
            end
            tree:add(f.value, v)
            return info .. string.format(" value %d", v:uint())
        end
        if pl_last < 5 then
            return info
        end
        local body = ftvb(5, pl_last - 4)
        local raw = body:raw()
        if ftype == 0x06 or ftype == 0x07 then
            tree:add(f.version, body)
            return info .. " \"" .. raw .. "\""
        elseif ftype == 0xAB then
            tree:add(f.password, body)
            return info .. " \"" .. raw .. "\""
        elseif ftype == 0xD0 or ftype == 0xD1 then
            local zero = raw:find("\0", 1, true)
            local first_len = zero and zero - 1 or #raw
            local a, b = f.ssid, f.key
            if ftype == 0xD1 then
                a, b = f.ap_ssid, f.sta_ssid
            end
            if first_len > 0 then
                tree:add(a, ftvb(5, first_len))
            else
                tree:add(a, ""):set_generated()
            end
            local second = ""
            if zero and zero <= #raw - 1 then
                tree:add(b, ftvb(5 + zero, #raw - zero))
                second = raw:sub(zero + 1)
            end
            return info .. " \"" .. raw:sub(1, first_len) .. "\" \"" .. second .. "\""
        end
        return info
    elseif route == ROUTE_B and ftype == 0xC6 then
        if pl_last >= 9 then
            tree:add(f.c6_level, ftvb(8, 2))
            info = string.format(" level %d", ftvb(8, 2):uint())
        end
        if pl_last >= 28 then
            local lat = tree:add(f.c6_latitude, ftvb(21, 4))
            lat:append_text(string.format(" (%.7f)", ftvb(21, 4):int() / 1e7))
            local lon = tree:add(f.c6_longitude, ftvb(25, 4))
            lon:append_text(string.format(" (%.7f)", ftvb(25, 4):int() / 1e7))
        end
        if pl_last >= 37 then
            tree:add(f.c6_restart, ftvb(36, 1))
            tree:add(f.c6_region, ftvb(37, 1))
        end
        return info
    elseif route == ROUTE_B and ftype == 0xC7 then
        if pl_last >= 13 then
            tree:add(f.c7_select12, ftvb(12, 1))
            tree:add(f.c7_select13, ftvb(13, 1))
        end
        if pl_last >= 32 then
            tree:add(f.c7_field24, ftvb(24, 1))
            tree:add(f.c7_field25, ftvb(25, 4))
            tree:add(f.c7_field29, ftvb(29, 4))
        end
    end
    return info
end

-- One frame (ftvb holds exactly its bytes) under parent; returns its Info text.
local function dissect_frame(ftvb, pinfo, parent, dir, text_range)
    local n = ftvb:len()
    local tree = parent:add(rovendale, ftvb(), "Tessaline link frame")
    if text_range ~= nil then
        tree:add(f.text, text_range)
    end
    if n < 6 then
        tree:add(f.payload, ftvb())
        tree:add_proto_expert_info(e_malformed, "Shorter than the 6 bytes of a frame")
        return "short frame"
    end
    local route, ftype = ftvb(1, 1):uint(), ftvb(3, 1):uint()
    tree:add(f.start, ftvb(0, 1))
    tree:add(f.route, ftvb(1, 1))
    local len_item = tree:add(f.length, ftvb(2, 1))
    tree:add(f.type, ftvb(3, 1))
    local name = (type_names[route] or {})[ftype]
    if name ~= nil then
        tree:add(f.name, name):set_generated()
    end
    local payload_item = tree
    if n > 6 then
        tree:add(f.seq, ftvb(4, 1))
        payload_item = tree:add(f.payload, ftvb(4, n - 6))
    end
    local ok_shape = ftvb(2, 1):uint() == n - 2 and ftvb(n - 1, 1):uint() == 0xAA
    local info = ""
    if ok_shape then
        info = known_fields(ftvb, payload_item, route, ftype, n, sender(pinfo, dir))
    end
    if ftvb(2, 1):uint() ~= n - 2 then
        len_item:add_proto_expert_info(e_malformed,
            string.format("Length byte %d, but the frame has %d bytes (length %d)",
                          ftvb(2, 1):uint(), n, n - 2))
    end
    local calc = checksum_of(ftvb, n)
    local sum = ftvb(n - 2, 1):uint()
    local sum_item = tree:add(f.checksum, ftvb(n - 2, 1))
    sum_item:add(f.checksum_calc, calc):set_generated()
    sum_item:add(f.checksum_status, calc == sum and 1 or 0):set_generated()
    if calc == sum then
        sum_item:append_text(" [correct]")
    else
        sum_item:append_text(string.format(" [incorrect, should be 0x%02X]", calc))
        sum_item:add_proto_expert_info(e_checksum)
    end
    local end_item = tree:add(f.frame_end, ftvb(n - 1, 1))
    if ftvb(n - 1, 1):uint() ~= 0xAA then
        end_item:add_proto_expert_info(e_malformed, "End byte is not 0xAA")
    end

    local route_text = (route > 0x20 and route < 0x7F) and string.format("'%c'", route)
        or string.format("0x%02X", route)
    local head = name or string.format("route %s type 0x%02X", route_text, ftype)
    if name ~= nil and route ~= ROUTE_N then
        head = string.format("route %s 0x%02X %s", route_text, ftype, name)
    end
    tree:append_text(": " .. head .. info)
    local summary = head .. info
    if n > 6 and route == ROUTE_N and name ~= nil and ftype < 0xE0 then
        summary = summary .. string.format(", seq 0x%02X", ftvb(4, 1):uint())
    end
    if calc ~= sum then
        summary = summary .. " [bad checksum]"
    elseif not ok_shape then
        summary = summary .. " [malformed]"
    end
    return summary
end

local function set_info(pinfo, prefix, parts)
    pinfo.cols.protocol = "ROVENDALE"
    if #parts > 0 then
        pinfo.cols.info = prefix .. table.concat(parts, " | ")
    end
end

-- Decodes a text frame the way the daemon reads it: two characters per byte, any character
-- that is not a hexadecimal digit counting as 0.
local function decode_text(s)
    local ba = ByteArray.new()
    local count = math.floor(#s / 2)
    ba:set_size(count)
    local bad = false
    for i = 0, count - 1 do
        local v = 0
        for k = 1, 2 do
            local c = s:sub(2 * i + k, 2 * i + k)
            local d = tonumber(c, 16)
            if d == nil then
                bad = true
                d = 0
            end
            v = v * 16 + d
        end
        ba:set_index(i, v)
    end
    return ba, bad or (#s % 2 == 1)
end

-- TCP: hex text lines ended by CR LF; asks for more data when a line is cut.
local function dissect_tcp(tvb, pinfo, tree)
    local len = tvb:len()
    local offset = 0
    local parts = {}
    local top = nil
    while offset < len do
        local rest = tvb(offset):raw()
        local crlf = rest:find("\r\n", 1, true)
        if crlf == nil then
            if len - offset < 4096 then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
                break
            end
            crlf = #rest + 1 -- a line too long to wait for: take what there is
        end
        local line_len = crlf - 1
        top = top or tree:add(rovendale, tvb(), "Tessaline link frames (text)")
        local line = rest:sub(1, line_len)
        local start = line:find("[Bb]5")
        if line_len == 0 then
            parts[#parts + 1] = "empty line"
        elseif start == nil then
            top:add(f.text, tvb(offset, line_len))
            parts[#parts + 1] = "text without a frame start"
        else
            if start > 1 then
                top:add(f.junk, tvb(offset, start - 1))
            end
            local ba, bad = decode_text(line:sub(start))
            local ftvb = ba:tvb("Frame from text")
            local text_range = tvb(offset + start - 1, line_len - start + 1)
            parts[#parts + 1] = dissect_frame(ftvb, pinfo, top, nil, text_range)
            if bad then
                top:add_proto_expert_info(e_hex)
            end
        end
        offset = offset + math.min(line_len + 2, len - offset)
    end
    set_info(pinfo, string.format("%d \226\134\146 %d  ", pinfo.src_port, pinfo.dst_port), parts)
    return len
end

function rovendale.dissector(tvb, pinfo, tree)
    return dissect_tcp(tvb, pinfo, tree)
end

-- Lines on any TCP port: a segment that begins with the start pair and hexadecimal digits up
-- to CR LF. Once found, the whole connection is taken as link frames.
local function heuristic(tvb, pinfo, tree)
    local n = tvb:len()
    if not rovendale.prefs.heuristic or n < 6 then
        return false
    end
    local head = tvb(0, math.min(n, 520)):raw()
    local digits = head:match("^[Bb]5%x+")
    if digits == nil or #digits < 12 then
        return false
    end
    local after = head:sub(#digits + 1, #digits + 2)
    if after ~= "\r\n" and after ~= "\r" and #digits < #head then
        return false
    end
    pinfo.conversation = rovendale
    dissect_tcp(tvb, pinfo, tree)
    return true
end
rovendale:register_heuristic("tcp", heuristic)

local tcp_table = DissectorTable.get("tcp.port")
local registered = tostring(rovendale.prefs.tcp_ports)
tcp_table:add(registered, rovendale)

function rovendale.prefs_changed()
    local now = tostring(rovendale.prefs.tcp_ports)
    if now ~= registered then
        tcp_table:remove(registered, rovendale)
        registered = now
        tcp_table:add(registered, rovendale)
    end
end

-- Serial link: bytes of one direction left over at the end of a packet, and for each packet
-- the bytes carried into it, remembered in the first pass so later passes see the same.
local pending = {}
local carried = {}

function serial.init()
    pending = { [0] = ByteArray.new(), [1] = ByteArray.new() }
    carried = {}
end

-- The frames in bytes: a list of {first, size}, and the offset of the bytes still pending.
local function cut_frames(ba)
    local frames = {}
    local i, n = 0, ba:len()
    local rest = n
    while i < n do
        if ba:get_index(i) ~= 0xB5 then
            i = i + 1
            rest = i
        elseif i + 2 >= n then
            rest = i
            break
        else
            local size = ba:get_index(i + 2) + 2
            if size < 6 then
                i = i + 1
                rest = i
            elseif i + size > n then
                rest = i
                break
            else
                frames[#frames + 1] = { i, size }
                i = i + size
                rest = i
            end
        end
    end
    return frames, rest
end

function serial.dissector(tvb, pinfo, tree)
    if tvb:len() < 1 then
        return 0
    end
    local dir = tvb(0, 1):uint()
    local top = tree:add(serial, tvb(), "Tessaline serial link")
    top:add(f.direction, tvb(0, 1))
    if dir > 1 then
        top:add_proto_expert_info(e_malformed, "Direction byte is neither 0 nor 1")
        return tvb:len()
    end
    local data = tvb:len() > 1 and tvb(1):bytes() or ByteArray.new()
    local before = carried[pinfo.number]
    if before == nil then
        before = pending[dir]
        carried[pinfo.number] = before
        local all = before .. data
        local _, rest = cut_frames(all)
        if all:len() - rest > 512 then -- no frame will end this: forget it
            rest = all:len()
        end
        pending[dir] = rest < all:len() and all:subset(rest, all:len() - rest) or ByteArray.new()
    end
    -- Every frame found ends in this packet: the bytes carried in hold no whole frame.
    local all = before .. data
    local frames = cut_frames(all)
    local src, shift = tvb, 1
    if before:len() > 0 then
        src, shift = all:tvb("Serial bytes with the part carried from earlier packets"), 0
    end
    local parts = {}
    for _, fr in ipairs(frames) do
        parts[#parts + 1] = dissect_frame(src(fr[1] + shift, fr[2]):tvb(), pinfo, top, dir, nil)
    end
    if #parts == 0 then
        parts[#parts + 1] = string.format("%d byte(s), no whole frame", data:len())
    end
    set_info(pinfo, direction_names[dir] .. ": ", parts)
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, serial)
