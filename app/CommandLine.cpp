/*
 * Turns the program's arguments into a Command, or into one reason why they are not a command, and
 * holds the usage text. parseCommandLine chooses by the first word and passes the whole list on,
 * so the individual parsers start at index 1. `run` and `describe` share parseStep, which moves a
 * common index over one step; parseRun calls it again after each --then. Parsing stops at the
 * first fault, and no file is opened here.
 */
#include "app/CommandLine.h"

#include <charconv>

namespace Ostrelan::App
{
	namespace
	{
		// The empty command is what marks a failure; the successful returns leave the error text
		// empty instead.
		ParseResult failure(std::string reason) { return {std::nullopt, std::move(reason)}; }

		// A single hyphen does not make an option, apart from -h: "-x" is taken as a file name by
		// the file commands and refused as a setting by parseStep.
		bool isOption(const std::string& a) { return a.rfind("--", 0) == 0 || a == "-h"; }

		/// Why a picture file named for --png is refused: it is written as PNG, so a name that says another
		/// kind (s.jpg) would hold data its name belies. Empty for a name that ends in .png, in any case.
		std::string pngNameProblem(const std::string& name)
		{
			// A name shorter than four characters gets an empty tail, because substr with a
			// wrapped-around start would throw.
			const std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : std::string();
			const auto lower = [](char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
			std::string l;
			for (const char c : tail)
				l += lower(c);
			// The length test refuses the bare name ".png", which has no stem; "a.PNG" passes, as
			// its tail is lowered to ".png" first.
			if (name.size() > 4 && l == ".png")
				return {};
			return "--png writes a PNG picture; name it with .png, got \"" + name + "\"";
		}

		// from_chars ignores the locale, so the decimal sign is a point everywhere. The whole text
		// must be used up: "1.5x" stops at the x and fails, and so does an empty text. "nan" does
		// parse, which is why callers compare in the form !(a > b).
		bool parseNumber(const std::string& text, double& value)
		{
			const char* end = text.data() + text.size();
			auto [p, ec] = std::from_chars(text.data(), end, value);
			return ec == std::errc() && p == end;
		}

		// Chosen by the type of the target. "2.0" is refused because reading stops at the point,
		// and a number too large for int fails through ec.
		bool parseNumber(const std::string& text, int& value)
		{
			const char* end = text.data() + text.size();
			auto [p, ec] = std::from_chars(text.data(), end, value);
			return ec == std::errc() && p == end;
		}

		/// Parses one step starting at args[i] (the algorithm id); leaves i at the first argument after it.
		std::optional<std::string> parseStep(const std::vector<std::string>& args, size_t& i, Step& step)
		{
			// An argument with '=' is not taken as the id, so `run solver=x` reports the missing
			// id instead of an unknown algorithm. A second --then in a row ends here too, as it is
			// an option.
			if (i >= args.size() || args[i].empty() || isOption(args[i]) || args[i].find('=') != std::string::npos)
				return std::string("run needs an algorithm id");
			step.algorithm = args[i++];
			// Stops on --then without consuming it. Options and settings may be mixed in any
			// order; a setting is split at its first '=', so "a/b=x=y" gives key "a/b" and value
			// "x=y", "key=" gives an empty value, and "=x" is refused for want of a key.
			for (; i < args.size() && args[i] != "--then"; ++i)
			{
				const std::string& a = args[i];
				if (a == "--location")
				{
					if (i + 1 >= args.size() || args[i + 1].empty())
						return a + " needs a file or folder";
					// A repeat is an error rather than a silent replacement; the optional tells
					// whether the option was seen before.
					if (step.location)
						return std::string("--location may be given once per step");
					step.location = args[++i];
				}
				else if (a == "--help" || a == "-h")
					step.help = true;
				else if (a == "--keep-inputs")
					step.keepInputs = true;
				else if (a == "--write-settings")
				{
					if (i + 1 >= args.size() || args[i + 1].empty())
						return a + " needs a file name";
					if (step.writeSettings)
						return std::string("--write-settings may be given once per step");
					step.writeSettings = args[++i];
				}
				else if (a == "--in" || a == "--out" || a == "--settings")
				{
					if (i + 1 >= args.size() || args[i + 1].empty())
						return a + " needs a file name";
					// `a` is bound to the element and not to the index, so it still names the
					// option after i has moved on to the value.
					const std::string& file = args[++i];
					if (a == "--in")
						step.inputs.push_back(file);
					else if (a == "--out")
					{
						if (step.output)
							return std::string("--out may be given once per step");
						step.output = file;
					}
					else
					{
						if (step.settingsFile)
							return std::string("--settings may be given once per step");
						step.settingsFile = file;
					}
				}
				else if (isOption(a))
					return "unknown option " + a;
				else if (const size_t eq = a.find('='); eq != std::string::npos && eq > 0)
					step.settings.emplace_back(a.substr(0, eq), a.substr(eq + 1));
				else
					return "\"" + a + "\" is not a key=value setting";
			}
			// No value means the step was read; a string is the reason it was refused.
			return std::nullopt;
		}

		ParseResult parseRun(const std::vector<std::string>& args)
		{
			Command c;
			c.kind = Command::Run;
			size_t i = 1;
			// For `run A k=1 --then B` the first step stops at i = 3, the increment skips --then,
			// and the second step reads B and ends at i = 5, the size of the list.
			while (true)
			{
				Step step;
				if (auto error = parseStep(args, i, step))
					return failure(c.steps.empty() ? *error : *error + " (after --then)");
				c.steps.push_back(std::move(step));
				// parseStep succeeds only at the end of the list or on --then, so anything left
				// here is a --then.
				if (i >= args.size())
					break;
				// After a trailing --then, i equals the size and the next parseStep reports the
				// missing id, with "(after --then)" added because steps is no longer empty.
				++i; // --then
			}
			// `run <id> --help` describes the step's algorithm (on its --in files and settings, when given).
			for (const Step& step : c.steps)
				if (step.help)
				{
					// Only the first step that asks for help is kept and the others are dropped.
					// All steps have been parsed by now, so a fault in a later one is still
					// reported.
					Command d;
					d.kind = Command::Describe;
					d.steps = {step};
					return {d, {}};
				}
			return {c, {}};
		}

		ParseResult parseDescribe(const std::vector<std::string>& args)
		{
			Command c;
			c.kind = Command::Describe;
			size_t i = 1;
			Step step;
			// The shared reason is worded for `run` and recognised by its exact text, so this
			// string and the one in parseStep must change together.
			if (auto error = parseStep(args, i, step))
				return failure(*error == "run needs an algorithm id" ? "describe needs an algorithm id" : *error);
			// Arguments left over can only start with --then, which would begin a second step.
			if (i < args.size())
				return failure("describe takes one algorithm id");
			// parseStep accepts these because `run` takes them, so `describe` has to turn them
			// down afterwards.
			if (step.output || step.writeSettings || step.location)
				return failure("describe takes only --in, --settings and key=value settings");
			c.steps.push_back(std::move(step));
			return {c, {}};
		}

		ParseResult parseExport(const std::vector<std::string>& args)
		{
			Command c;
			c.kind = Command::Export;
			std::vector<std::string> files;
			for (size_t i = 1; i < args.size(); ++i)
			{
				const std::string& a = args[i];
				if (a == "--set")
				{
					// Read into a local first, so that c.set stays without a value unless --set
					// was given: no value and index 0 are different requests.
					int n = 0;
					if (i + 1 >= args.size() || !parseNumber(args[i + 1], n) || n < 0)
						return failure("--set needs the index of an image set of the file");
					c.set = n;
					++i;
				}
				else if (isOption(a))
					return failure("unknown option " + a);
				else
					files.push_back(a);
			}
			// Counted after the loop, since --set may stand before, between or after the two
			// names.
			if (files.size() != 2)
				return failure("export needs a native data file and the file to write (.nrrd or .mha)");
			c.files = {files[0]};
			c.output = files[1];
			return {c, {}};
		}

		ParseResult parseSlices(const std::vector<std::string>& args)
		{
			Command c;
			c.kind = Command::Slices;
			for (size_t i = 1; i < args.size(); ++i)
			{
				const std::string& a = args[i];
				// These four options share the check for a value; the last branch of the chain
				// below is therefore --frame.
				if (a == "--png" || a == "--frame" || a == "--scale" || a == "--window")
				{
					if (i + 1 >= args.size() || args[i + 1].empty())
						return failure(a + " needs a value");
					const std::string& v = args[++i];
					if (a == "--png")
						c.png = v;
					else if (a == "--scale")
					{
						if (!parseNumber(v, c.scale) || c.scale < 1 || c.scale > 16)
							return failure("--scale needs a zoom factor from 1 to 16, got \"" + v + "\"");
					}
					else if (a == "--window")
					{
						// "-100,300" splits at 4 into -100 and 300. With "1,2,3" the rest "2,3" is
						// not a number and fails.
						const size_t comma = v.find(',');
						double lo = 0.0, hi = 0.0;
						// The comma is tested first, because npos + 1 would wrap to 0 and read the
						// whole text as HI. !(hi > lo) refuses equal bounds and NaN as well.
						if (comma == std::string::npos || !parseNumber(v.substr(0, comma), lo) ||
							!parseNumber(v.substr(comma + 1), hi) || !(hi > lo))
							return failure("--window needs LO,HI with LO below HI, got \"" + v + "\"");
						c.window = std::make_pair(lo, hi);
					}
					else if (int f = 0; parseNumber(v, f) && f >= 0)
						c.frame = f;
					else
						return failure("--frame needs a frame index, got \"" + v + "\"");
				}
				else if (isOption(a))
					return failure("unknown option " + a);
				else
					c.files.push_back(a);
			}
			if (c.files.empty())
				return failure("slices needs at least one native data file");
			if (c.png.empty())
				return failure("slices needs --png FILE");
			// Comes after the test for a missing --png, so an absent name and a wrong ending get
			// different messages.
			if (const std::string problem = pngNameProblem(c.png); !problem.empty())
				return failure(problem);
			return {c, {}};
		}

		ParseResult parseCompare(const std::vector<std::string>& args)
		{
			Command c;
			c.kind = Command::Compare;
			for (size_t i = 1; i < args.size(); ++i)
			{
				const std::string& a = args[i];
				if (a == "--radius" || a == "--edge-band" || a == "--png")
				{
					if (i + 1 >= args.size() || args[i + 1].empty())
						return failure(a + " needs a value");
					const std::string& v = args[++i];
					if (a == "--png")
						c.png = v;
					else if (a == "--radius")
					{
						// Written as !(radius > 0) so that NaN is refused along with zero and
						// negative numbers. An edge band of 0 is allowed, unlike a radius of 0.
						if (!parseNumber(v, c.radius) || !(c.radius > 0.0))
							return failure("--radius needs a positive number, got \"" + v + "\"");
					}
					else if (!parseNumber(v, c.edgeBand) || c.edgeBand < 0)
						return failure("--edge-band needs a voxel count, got \"" + v + "\"");
				}
				else if (isOption(a))
					return failure("unknown option " + a);
				else
					c.files.push_back(a);
			}
			if (c.files.size() != 2)
				return failure("compare needs two native data files: the reference and the result");
			// The picture is optional here, unlike in parseSlices, so its name is checked only
			// when one was given.
			if (!c.png.empty())
				if (const std::string problem = pngNameProblem(c.png); !problem.empty())
					return failure(problem);
			return {c, {}};
		}
	}

	ParseResult parseCommandLine(const std::vector<std::string>& args)
	{
		if (args.empty())
			return failure("no command given");
		const std::string& name = args[0];
		if (name == "help" || name == "--help" || name == "-h")
		{
			if (args.size() > 1)
				return failure(name + " takes no arguments");
			// A default Command has kind Help, so nothing needs to be set.
			return {Command{}, {}};
		}
		if (name == "info")
		{
			if (args.size() > 1)
				return failure("info takes no arguments");
			Command c;
			c.kind = Command::Info;
			return {c, {}};
		}
		if (name == "run")
			return parseRun(args);
		if (name == "describe")
			return parseDescribe(args);
		if (name == "export")
			return parseExport(args);
		if (name == "slices")
			return parseSlices(args);
		if (name == "compare")
			return parseCompare(args);
		return failure("unknown command \"" + name + "\"");
	}

	std::string usage()
	{
		// One string joined from adjacent literals, so each line needs its own \n. The options and
		// limits are typed by hand and must be kept in step with the parsers above.
		return "usage: ostrelan info\n"
			   "       ostrelan describe <algorithm id> [key=value ...] [--settings FILE] [--in FILE ...]\n"
			   "       ostrelan run <algorithm id> [key=value ...] [--settings FILE] [--in FILE ...] [--out FILE]\n"
			   "                    [--keep-inputs] [--location FILE|FOLDER] [--write-settings FILE] [--help]\n"
			   "                    [--then <algorithm id> ...]\n"
			   "       ostrelan export FILE OUT.nrrd|OUT.mha [--set N]\n"
			   "       ostrelan slices FILE [FILE ...] --png OUT.png [--frame N] [--scale N] [--window LO,HI]\n"
			   "       ostrelan compare REFERENCE RESULT [--radius FRACTION] [--edge-band VOXELS] [--png OUT.png]\n"
			   "       ostrelan help\n"
			   "\n"
			   "  info      loads the CT plug-in and lists its id, description, dependencies, registries\n"
			   "            (operators, problems, solvers, geometry generators, ...) and algorithm catalogue\n"
			   "  describe  an algorithm's name, menu path, the inputs it accepts and every setting with its\n"
			   "            key (\"block/key\" for nested blocks), type, value, default, range and, for a choice,\n"
			   "            the allowed names with their codes (also `run <id> --help`); settings given first\n"
			   "            (problem=..., solver=...) show the blocks they add\n"
			   "  run       runs an algorithm of the catalogue: its inputs are the contents of the native data\n"
			   "            files given with --in (repeatable), its settings come from the XML settings file\n"
			   "            (--settings) and then the key=value pairs (\"block/key\" for nested blocks; a choice\n"
			   "            by name, any case, or by code). A setting the algorithm refuses ends the run with\n"
			   "            exit code 2 before anything is computed. --out saves the step's outputs (.ost, or\n"
			   "            .nrrd/.mha for one image set) and the inputs it changed in place; --keep-inputs\n"
			   "            saves the inputs it only read as well. --write-settings writes the full settings\n"
			   "            file (defaults and the settings given) to edit and pass back with --settings, and\n"
			   "            runs nothing. A loading algorithm reads the file or folder given with --location.\n"
			   "            With --then, the output of one step is the start of the input list of the next.\n"
			   "  export    writes the first volume of a native data file (or image set N: a projection set as\n"
			   "            one 3-D stack) as NRRD (.nrrd) or MetaImage (.mha), placed by its world matrix\n"
			   "  slices    writes the central axial, coronal and sagittal slices of each volume (or one frame\n"
			   "            of a projection set) side by side into a PNG file, each panel labelled\n"
			   "  compare   prints the root-mean-square and the largest difference of RESULT against REFERENCE\n"
			   "            (first image set of each, one volume, on the same grid) inside a cylindrical field of\n"
			   "            view, and\n"
			   "            again without a band of voxels around the reference's edges; --png draws the central\n"
			   "            difference slices and a line profile through the centre\n"
			   "\n"
			   "exit codes: 0 success, 1 failure, 2 bad arguments or a setting the algorithm refuses\n";
	}
}
