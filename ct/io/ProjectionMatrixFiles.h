#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace Ostrelan::Filesystem
{
	class File;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;

	using Matrix3x4d = Eigen::Matrix<double, 3, 4>;

	/// Readers of the projection-matrix text files ("P_CV.txt" 3 × 4, "P_GL.txt" and "IsoMatrices.txt"
	/// 4 × 4) and of the single-shot INI tracker file. Matrix files hold one matrix per line, its numbers
	/// row by row, separated by spaces; empty lines are skipped, a carriage return before the line feed is
	/// dropped, and a last line without a line feed counts. Every number must be a number as a whole (the
	/// shortest round-trip form and the older six-digit form both read). Lines are read up to 65536
	/// characters and files up to `maxMatrices` matrices, so that a huge file is refused without being read
	/// whole. Messages go to the category "CT.ProjectionMatrixIoAlgorithm"; they name the line and the
	/// piece but never quote the file's text.

	/// Largest number of matrices read by default: the most frames a load serves.
	constexpr size_t kMaxMatrixFileMatrices = size_t(1) << 20;

	/// Reads a file of 12 numbers per line. On failure false, with one error message ("Could not open
	/// <path>", "Error converting string to double: piece K of line L of <path> is not a number.",
	/// "Expected 12 values per line, got K values.", "The line L of <path> is longer than 65536
	/// characters.", "<path> holds more than M matrices.", "I/O error occurred: ...", "Loaded file was
	/// empty!"); the list then holds the matrices read before the failure (a file that cannot be opened
	/// leaves it untouched).
	bool readMatrixFile3x4(const Filesystem::File& file, std::vector<Matrix3x4d>& matrices,
						   size_t maxMatrices = kMaxMatrixFileMatrices);
	/// The same for files of 16 numbers per line.
	bool readMatrixFile4x4(const Filesystem::File& file, std::vector<Eigen::Matrix4d>& matrices,
						   size_t maxMatrices = kMaxMatrixFileMatrices);

	/// Reads the tracker file's shot into the geometry for a detector of width × height pixels: appends
	/// one stored projection and model-view matrix and sets "detSizeX", "detSizeY" and "isoMatRotCtr";
	/// "useMatrices" and what is stored already stay. Keys (top level or "[General]"):
	/// "CArmTrackerToCamTrafo" Tc and "CArmTrackerToImageTrafo" Ti (16 numbers each, column by column),
	/// "SensorPixelSize" s (one positive number), the optional "FocalPoint" f (3 numbers) and
	/// "PatientTrackerToCamTrafo" (16 numbers when present, otherwise unused). M = Tc · Ti⁻¹ maps
	/// detector millimetres (origin at the detector centre, detector plane z = 0) into the stored
	/// matrices' coordinates; the source is M·(f, 1) and the rotation centre M·(f/2, 1).
	/// False, with an error and the geometry unchanged, for a file that cannot be opened, a missing or
	/// malformed value, a size that is not positive, a singular Ti or a shot that gives no camera.
	bool readIniGeometryFile(const Filesystem::File& file, ConeBeamGeometry& geometry, int width, int height);
}
