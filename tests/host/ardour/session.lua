-- A headless Ardour session for tests/host/ArdourTest.cpp, run by ardour7-lua:
--   ardour7-lua -i session.lua REPORT_FILE
-- It defines the steps below and starts Ardour's engine on the JACK server the test started; the test
-- then calls the steps on ardour7-lua's standard input, one line each. Every step appends a line to
-- REPORT_FILE when it is done ("done <step>", or "failed <step>: <why>"), which the test waits for:
-- ardour7-lua's own output is not flushed line by line.

local report_file = arg[1]
tonquill = {} -- the steps, apart from luasession's own globals (it defines new_session, for one)

local function report(line)
	local file = assert(io.open(report_file, "a"))
	file:write(line .. "\n")
	file:close()
end

-- Runs one step, reporting its end and what it returned; an error ends only the step, not Ardour.
function step(name, action, ...)
	local ok, result = pcall(action, ...)
	if ok then
		report("done " .. name .. (result ~= nil and (" " .. tostring(result)) or ""))
	else
		report("failed " .. name .. ": " .. tostring(result))
	end
end

local function the_track(name)
	local route = Session:route_by_name(name)
	assert(not route:isnil(), "no track " .. name)
	return route:to_track()
end

local function the_plugin(track_name)
	local plugin = the_track(track_name):nth_plugin(0)
	assert(not plugin:isnil(), "no plug-in on " .. track_name)
	return plugin
end

-- Ardour's JACK client is called "ardour", as Ardour's window names it. Left empty, its ports show
-- as ":Track/audio_in 1", and Ardour takes every port of the server for one of its own: it then finds
-- no latency on another client's port it records from.
function tonquill.start_engine()
	assert(AudioEngine:set_backend("JACK", "ardour", ""), "no JACK backend")
	assert(AudioEngine:start(false) == 0, "the engine did not start on JACK")
end

function tonquill.new_session(folder, name)
	assert(create_session(folder, name, 48000), "cannot create the session")
	-- A fresh configuration leaves monitoring to the sound card's hardware: a track would then feed
	-- its plug-ins silence instead of its input.
	ARDOUR.config():set_monitoring_model(ARDOUR.MonitorModel.SoftwareMonitoring)
end

function tonquill.open_session(folder, name)
	assert(load_session(folder, name), "cannot load the session")
	ARDOUR.config():set_monitoring_model(ARDOUR.MonitorModel.SoftwareMonitoring)
end

-- A track of `channels` inputs and outputs that monitors its input. Its inputs are left unconnected
-- (the test connects them); its outputs go to the master bus as Ardour connects them, from a thread
-- of its own: a disconnection from here meanwhile can garble the JACK client's requests.
-- With `strict_io` (Ardour's default for new tracks) its plug-ins get and give as many channels as
-- the track has; without, Ardour feeds a mono track's input to both inputs of a stereo plug-in.
function tonquill.add_track(name, channels, strict_io)
	local tracks = Session:new_audio_track(channels, channels, nil, 1, name,
		ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, false, false)
	local track = tracks:front()
	assert(not track:isnil(), "no track")
	assert(track:name() == name, "the track is called " .. track:name())
	track:set_strict_io(strict_io ~= false)
	track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
end

-- The plug-in by name (the VST3) or URI (the LV2) and format ("VST3" or "LV2"), first on the track.
function tonquill.add_plugin(track_name, plugin_name, format)
	local plugin = ARDOUR.LuaAPI.new_plugin(Session, plugin_name, ARDOUR.PluginType[format], "")
	assert(not plugin:isnil(), "Ardour has no " .. format .. " plug-in " .. plugin_name)
	assert(the_track(track_name):add_processor_by_index(plugin, 0, nil, true) == 0, "not inserted")
end

-- Ardour's own switch on the plug-in's slot; a plug-in with a bypass control (LV2's lv2:enabled, the
-- VST3's bypass parameter) gets it through that control and keeps running.
function tonquill.enable_plugin(track_name, on)
	the_plugin(track_name):to_insert():enable(on)
end

function tonquill.plugin_enabled(track_name)
	return the_plugin(track_name):to_insert():enabled()
end

function tonquill.save()
	assert(Session:save_state("", false, false, false, false, false) == 0, "not saved")
end

function tonquill.arm(track_name)
	the_track(track_name):rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
end

-- Records from one second into the session: a take lined up by a latency starts that much before
-- where the transport started.
function tonquill.start_recording()
	Session:request_locate(Session:nominal_sample_rate(), false, ARDOUR.LocateTransportDisposition.MustStop,
		ARDOUR.TransportRequestSource.TRS_UI)
	Session:maybe_enable_record(false)
	Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
end

function tonquill.stop_recording()
	Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
end

-- Where on the timeline the first click recorded on the track lies, in samples: the first sample at
-- or above 0.25 in its first region. Fails while the take has no region yet.
function tonquill.first_click(track_name)
	assert(not Session:transport_rolling(), "no take yet: still rolling")
	local memory = ARDOUR.DSP.DspShm(8192)
	for region in the_track(track_name):playlist():region_list():iter() do
		local audio = region:to_audioregion():to_readable()
		local at = 0
		repeat
			local got = audio:read(memory:to_float(0), at, 8192, 0)
			local samples = memory:to_float(0):array()
			for i = 1, got do
				if math.abs(samples[i]) >= 0.25 then
					return region:position():samples() + at + i - 1
				end
			end
			at = at + got
		until got < 8192
		error("no click in the take")
	end
	error("no take yet")
end

-- The capture latency Ardour has taken for the track's first input; nil while it knows none.
function tonquill.input_latency(track_name)
	local range = the_track(track_name):input():audio(0):private_latency_range(false)
	return range.max > 0 and range.max or nil
end

-- Connects the track's input `number` (from 1) to another client's JACK port, as Ardour's routing
-- grid does.
function tonquill.connect_input(track_name, number, port_name)
	local port = the_track(track_name):input():audio(number - 1)
	assert(port:connect(port_name) == 0, "cannot connect to " .. port_name)
end
