#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelan::App
{
	/// One algorithm run of a `run` command.
	struct Step
	{
		/// The catalogue id, with or without the factory prefix ("Reconstruction" or "CT.Reconstruction").
		std::string algorithm;
		/// A settings file in the host's XML properties form, applied before the key=value settings.
		std::optional<std::string> settingsFile;
		/// key=value settings in the order given; "block/key" addresses a nested block.
		std::vector<std::pair<std::string, std::string>> settings;
		/// Native data files whose contents are appended to the step's input list.
		std::vector<std::string> inputs;
		/// The native data file that receives the step's output.
		std::optional<std::string> output;
		/// The file or folder a loading algorithm reads (only for algorithms that take a location).
		std::optional<std::string> location;
		/// Writes the algorithm's full settings (defaults, then the settings given) to this XML file
		/// instead of running it.
		std::optional<std::string> writeSettings;
		/// Saves the inputs that the step only read beside its outputs (see `--keep-inputs`).
		bool keepInputs = false;
		/// `run <id> --help`: describe the algorithm instead of running it.
		bool help = false;
	};

	/// What the command line asks for.
	struct Command
	{
		enum Kind
		{
			Help,
			Info,
			Run,
			Slices,
			Compare,
			Describe,
			Export
		};
		Kind kind = Help;
		/// Run: the steps in order; each step's output is the start of the next step's input list.
		std::vector<Step> steps;
		/// Slices and Compare: the native data files named.
		std::vector<std::string> files;
		/// Slices: the PNG file to write; Compare: the PNG file of the difference view (empty: none).
		std::string png;
		/// Slices: the nearest-neighbour zoom factor.
		int scale = 1;
		/// Slices: the grey window (values at black and at white); the files' value range when not given.
		std::optional<std::pair<double, double>> window;
		/// Export: the image set of the file to write (the first one when not given).
		std::optional<int> set;
		/// Export: the file to write (.nrrd or .mha).
		std::string output;
		/// Slices: the frame of a projection set to show (the middle frame when not given).
		std::optional<int> frame;
		/// Compare: the radius of the cylindrical field of view, as a fraction of the half width.
		double radius = 1.0;
		/// Compare: the width in voxels of the band around the reference's edges that the second
		/// figures leave out.
		int edgeBand = 2;
	};

	/// The parsed command, or the reason why the arguments are not a command.
	struct ParseResult
	{
		std::optional<Command> command;
		std::string error;
	};

	/// Parses the arguments after the program name (see usage()).
	ParseResult parseCommandLine(const std::vector<std::string>& args);

	/// The usage text.
	std::string usage();
}
