// The include map of docs/architecture.md, checked against the source tree: every `#include "ct/..."` and
// `#include "host/..."` in ct/, host/, app/ and tools/ must go to a row at or above the including file's
// row, every source folder must have a row, and the image-expression engine's internal names stay in the
// files that write expression nodes; the command-line hosts name their exit codes.

#include "tests/common/FileText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
	namespace fs = std::filesystem;

	const fs::path kSourceDir = OSTRELAN_SOURCE_DIR;

	/// The files that write expression nodes (leaves, operators, tree walkers, typed evaluation) and may
	/// therefore use the engine's `ImageMath::internal` names. Whole folders end in "/".
	const std::vector<std::string> kNodeAuthoringFiles = {
		"ct/imagemath/",
		"ct/data/ProjectiveGeometryImageMathLeaf.h",
		"ct/data/ProjectiveGeometryImageMathLeaf.cpp",
		"ct/data/UpdateExpressionUtils.h",
		"ct/data/UpdateExpressionUtils.cpp",
		"ct/reconstruction/operators/InputEvaluation.h",
		"ct/reconstruction/operators/InputEvaluation.cpp",
		"ct/reconstruction/operators/StencilEvaluation.h",
	};

	/// The marker of a row that shares the place of the row above it (two folders that include each other).
	const std::string kSameLayerMarker = "one layer with the row above";

	struct Row
	{
		std::vector<std::string> folders;
		int layer = 0;
		std::string text;
	};

	using Ostrelan::TestSupport::readFile;

	bool isFolderToken(const std::string& token)
	{
		static const std::regex folder(R"(^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*/?$)");
		return token.find('/') != std::string::npos && std::regex_match(token, folder);
	}

	/// The rows of the map: the fenced block after the heading "## Map (start here)". A row starts with one
	/// or more folders; the rows come in layer order, from the bottom up.
	std::vector<Row> parseMap(const std::string& document)
	{
		std::vector<Row> rows;
		std::istringstream in(document);
		std::string line;
		bool inSection = false, inBlock = false;
		int layer = -1;
		while (std::getline(in, line))
		{
			if (!inSection)
			{
				inSection = line.rfind("## Map", 0) == 0;
				continue;
			}
			if (line.rfind("```", 0) == 0)
			{
				if (inBlock)
					break;
				inBlock = true;
				continue;
			}
			if (!inBlock)
				continue;
			std::istringstream words(line);
			Row row;
			std::string token;
			while (words >> token && isFolderToken(token))
			{
				while (!token.empty() && token.back() == '/')
					token.pop_back();
				row.folders.push_back(token);
			}
			if (row.folders.empty())
				continue;
			row.text = line;
			if (line.find(kSameLayerMarker) == std::string::npos || layer < 0)
				++layer;
			row.layer = layer;
			rows.push_back(row);
		}
		return rows;
	}

	const std::vector<Row>& mapRows()
	{
		static const std::vector<Row> rows = parseMap(readFile(kSourceDir / "docs" / "architecture.md"));
		return rows;
	}

	/// The row of a path (a file or a folder below the source root): the row whose folder is the longest
	/// leading part of the path; null when none is.
	const Row* rowOf(const std::vector<Row>& rows, const std::string& path)
	{
		const Row* best = nullptr;
		size_t bestLength = 0;
		for (const Row& row : rows)
			for (const std::string& folder : row.folders)
				if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/' &&
					folder.size() > bestLength)
				{
					best = &row;
					bestLength = folder.size();
				}
		return best;
	}

	/// Why the map forbids a file to include a header; empty when it allows it.
	std::string forbidden(const std::vector<Row>& rows, const std::string& file, const std::string& header)
	{
		const Row* from = rowOf(rows, file);
		const Row* to = rowOf(rows, header);
		if (!from)
			return "the map has no row for " + file;
		if (!to)
			return "the map has no row for " + header;
		if (to->layer > from->layer)
			return file + " (" + from->folders.front() + ") includes " + header + " (" + to->folders.front() + "), which lies above it";
		return {};
	}

	bool isSource(const fs::path& path)
	{
		const std::string ext = path.extension().string();
		return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".inl";
	}

	/// Every C++ file below the source root's folders, as paths relative to the root.
	std::vector<std::string> sourceFiles(const std::vector<std::string>& roots)
	{
		std::vector<std::string> files;
		for (const std::string& root : roots)
		{
			if (!fs::exists(kSourceDir / root))
				continue;
			for (const auto& entry : fs::recursive_directory_iterator(kSourceDir / root))
				if (entry.is_regular_file() && isSource(entry.path()))
					files.push_back(fs::relative(entry.path(), kSourceDir).generic_string());
		}
		std::sort(files.begin(), files.end());
		return files;
	}

	struct Include
	{
		int line = 0;
		std::string header;
	};

	std::vector<Include> projectIncludes(const std::string& file)
	{
		static const std::regex include(R"re(^\s*#\s*include\s*"((ct|host)/[^"]+)")re");
		std::vector<Include> includes;
		std::istringstream in(readFile(kSourceDir / file));
		std::string line;
		for (int number = 1; std::getline(in, line); ++number)
		{
			std::smatch match;
			if (std::regex_search(line, match, include))
				includes.push_back({number, match[1].str()});
		}
		return includes;
	}

	const std::vector<std::string> kCheckedRoots = {"ct", "host", "app", "tools"};
}

TEST(IncludeMap, MapHasTheLayersInTheirOrder)
{
	const std::vector<Row>& rows = mapRows();
	ASSERT_FALSE(rows.empty()) << "no map found in docs/architecture.md";
	auto layerOf = [&](const std::string& folder) {
		const Row* row = rowOf(rows, folder + "/x.h");
		return row ? row->layer : -1;
	};
	// A few landmarks of the order, so that a map that parses into nonsense fails here and not below.
	EXPECT_LT(layerOf("host/core"), layerOf("host/lib"));
	EXPECT_LT(layerOf("host/dicom"), layerOf("ct/registry"));
	EXPECT_LT(layerOf("ct/registry"), layerOf("ct/Legacy"));
	EXPECT_LT(layerOf("ct/Legacy"), layerOf("ct/data"));
	EXPECT_LT(layerOf("ct/io"), layerOf("ct/simulation"));
	EXPECT_EQ(layerOf("ct/reconstruction/solvers"), layerOf("ct/reconstruction/handlers"));
	EXPECT_LT(layerOf("ct/simulation"), layerOf("ct/plugin"));
	EXPECT_LT(layerOf("host/file"), layerOf("host/gui"));
	EXPECT_LT(layerOf("host/gui"), layerOf("ct/gui"));
	for (const char* folder : {"host/core", "ct/registry", "ct/calibration", "ct/registration", "ct/ml", "ct/gui", "ct/plugin", "app"})
		EXPECT_GE(layerOf(folder), 0) << folder << " has no row";
}

TEST(IncludeMap, RulesOfTheMap)
{
	// Edges the map must refuse and edges it must allow, judged by the map as it stands.
	struct Case
	{
		const char* file;
		const char* header;
		bool allowed;
	};
	const Case cases[] = {
		{"host/core/Log.cpp", "ct/registry/Factory.h", false},
		{"host/lib/Algorithm.cpp", "host/gl/Program.h", false},
		{"host/gl/Program.cpp", "host/lib/Algorithm.h", true},
		{"ct/registry/Factory.h", "ct/data/ConeBeamMetadata.h", false},
		{"ct/Legacy/ProjectionPreProcessing.cpp", "ct/data/ConeBeamMetadata.h", false},
		{"ct/data/ConeBeamMetadata.h", "ct/Legacy/ConeBeamGeometry.h", true},
		{"ct/data/GeometryAlgorithm.cpp", "ct/registry/Registries.h", true},
		{"ct/reconstruction/solvers/Solver.h", "ct/reconstruction/handlers/EventHandler.h", true},
		{"ct/reconstruction/handlers/Initializer.cpp", "ct/reconstruction/solvers/Solver.h", true},
		{"ct/reconstruction/operators/GlCBCTProjector.cpp", "ct/reconstruction/solvers/Solver.h", false},
		{"ct/simulation/spectral/SpectralXRaySimulation.h", "ct/io/ProjectionMatrixIoAlgorithm.h", true},
		{"ct/io/ProjectionLoader.cpp", "ct/simulation/SheppLogan.h", false},
		{"ct/simulation/SheppLogan.cpp", "ct/plugin/CTPlugin.h", false},
		{"ct/plugin/CTPlugin.cpp", "ct/simulation/SheppLogan.h", true},
		{"app/Commands.cpp", "ct/plugin/EmbeddedRepository.h", true},
		{"host/gui/MainWindowBase.cpp", "host/file/OstrelanFile.h", true},
		{"host/file/OstrelanFile.cpp", "host/gui/MainWindowBase.h", false},
		{"ct/gui/Panel.cpp", "host/gui/Controller.h", true},
	};
	for (const Case& c : cases)
		EXPECT_EQ(forbidden(mapRows(), c.file, c.header).empty(), c.allowed) << c.file << " -> " << c.header;
}

TEST(IncludeMap, EveryIncludeFollowsTheMap)
{
	const std::vector<Row>& rows = mapRows();
	std::vector<std::string> problems;
	for (const std::string& file : sourceFiles(kCheckedRoots))
	{
		if (!rowOf(rows, file))
		{
			problems.push_back("the map has no row for " + file);
			continue;
		}
		for (const Include& include : projectIncludes(file))
			if (std::string why = forbidden(rows, file, include.header); !why.empty())
				problems.push_back(file + ":" + std::to_string(include.line) + ": " + why);
	}
	std::string all;
	for (const std::string& p : problems)
		all += "\n  " + p;
	EXPECT_TRUE(problems.empty()) << problems.size() << " includes break the map in docs/architecture.md:" << all;
}

TEST(IncludeMap, ExpressionInternalsStayInNodeFiles)
{
	// `ImageMath::internal::...`, or `internal::...` where the file opened the ImageMath namespace.
	static const std::regex qualified(R"(ImageMath::internal\b)");
	static const std::regex opened(R"(using\s+namespace\s+(Ostrelan::)?ImageMath\s*;)");
	static const std::regex bare(R"((^|[^:\w])internal::)");
	std::vector<std::string> problems;
	for (const std::string& file : sourceFiles({"ct"}))
	{
		const bool authoring = std::any_of(kNodeAuthoringFiles.begin(), kNodeAuthoringFiles.end(), [&](const std::string& allowed) {
			return allowed.back() == '/' ? file.rfind(allowed, 0) == 0 : file == allowed;
		});
		if (authoring)
			continue;
		const std::string text = readFile(kSourceDir / file);
		const bool namespaceOpened = std::regex_search(text, opened);
		std::istringstream in(text);
		std::string line;
		for (int number = 1; std::getline(in, line); ++number)
		{
			const size_t start = line.find_first_not_of(" \t");
			if (start != std::string::npos && line.compare(start, 2, "//") == 0)
				continue;
			if (std::regex_search(line, qualified) || (namespaceOpened && std::regex_search(line, bare)))
				problems.push_back(file + ":" + std::to_string(number) + ": " + line.substr(start == std::string::npos ? 0 : start));
		}
	}
	std::string all;
	for (const std::string& p : problems)
		all += "\n  " + p;
	EXPECT_TRUE(problems.empty()) << "expression maths outside the node-authoring files must use the public ImageMath API:" << all;
}

TEST(IncludeMap, QtStaysInTheGuiLayers)
{
	// Qt is the GUI's: the host layers below it, the plug-in's non-GUI layers and the tools stay free of
	// it, so that they build and run without a display stack. The command-line host draws its pictures
	// with Qt's painter and may include it.
	static const std::regex qtInclude(R"re(^\s*#\s*include\s*<Q[A-Za-z]*(/[A-Za-z]+)?>)re");
	std::vector<std::string> problems;
	for (const std::string& file : sourceFiles({"ct", "host", "tools"}))
	{
		if (file.rfind("host/gui/", 0) == 0 || file.rfind("ct/gui/", 0) == 0)
			continue;
		std::istringstream in(readFile(kSourceDir / file));
		std::string line;
		for (int number = 1; std::getline(in, line); ++number)
			if (std::regex_search(line, qtInclude))
				problems.push_back(file + ":" + std::to_string(number) + ": " + line);
	}
	std::string all;
	for (const std::string& p : problems)
		all += "\n  " + p;
	EXPECT_TRUE(problems.empty()) << "Qt headers outside host/gui and ct/gui:" << all;
}

TEST(IncludeMap, ThePlugInLibraryLeavesTheGuiToItsGuiLibrary)
{
	// ct/gui is a library of its own (OstrelanCTGui) over the plug-in library; the rest of ct/ builds the
	// plug-in library, which must load without the GUI layer, so it includes neither ct/gui nor host/gui
	// (the map alone would allow both, since they lie below the plug-in's upper rows).
	std::vector<std::string> problems;
	for (const std::string& file : sourceFiles({"ct"}))
	{
		if (file.rfind("ct/gui/", 0) == 0)
			continue;
		for (const Include& include : projectIncludes(file))
			if (include.header.rfind("ct/gui/", 0) == 0 || include.header.rfind("host/gui/", 0) == 0)
				problems.push_back(file + ":" + std::to_string(include.line) + ": " + include.header);
	}
	std::string all;
	for (const std::string& p : problems)
		all += "\n  " + p;
	EXPECT_TRUE(problems.empty()) << "the plug-in library includes the GUI side:" << all;
}

TEST(IncludeMap, TheCommandLineHostsNameTheirExitCodes)
{
	// The programs' exit codes mean the same in every command: success, a failed step, a refused argument
	// (app/ExitCode.h). A bare 1 or 2 returned or stored as an exit code says neither which it is nor that
	// it is one of them.
	static const std::regex bareCode(R"re(\breturn\s+[12]\s*;|\b[eE]xitCode\s*=\s*[12]\s*;|\bkRefusedSetting\b)re");
	std::vector<std::string> problems;
	for (const std::string& file : sourceFiles({"app"}))
	{
		std::istringstream in(readFile(kSourceDir / file));
		std::string line;
		for (int number = 1; std::getline(in, line); ++number)
			if (std::regex_search(line, bareCode))
				problems.push_back(file + ":" + std::to_string(number) + ": " + line);
	}
	std::string all;
	for (const std::string& p : problems)
		all += "\n  " + p;
	EXPECT_TRUE(problems.empty()) << "exit codes given as bare numbers instead of App::Exit's names:" << all;
}
