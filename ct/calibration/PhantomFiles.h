#pragma once

#include "ct/calibration/ConeBeamCalibration.h"

#include <Eigen/Core>

#include <iosfwd>
#include <string>
#include <vector>

/// The text files with which the marker calibration exchanges its phantom and its point lists, and the
/// helix that a phantom description stands for. `ConeBeamCalibration` reads and writes through these
/// functions; they depend on nothing but the log, so that the fuzz target can build them alone.
///
/// Phantom file: the number of markers n (1 … 9999) on the first line, then one line per marker:
/// x, one space, y, two spaces, z. Points file: the number of lists, then per list its number of points
/// and one line per point: x, y, radius, track id, single spaces. Numbers are written in the stream's
/// default form (six significant digits); readers take any whitespace between numbers.
namespace Ostrelan::CT::PhantomFiles
{
	/// Largest number of markers of a phantom (file or description).
	inline constexpr int kMaxMarkers = 9999;

	using PointInfo = ConeBeamCalibration::PointInfo;
	using PointLists = std::vector<std::vector<PointInfo>>;

	/// The markers of a helix description (validated by the caller): the helix, or the two interleaved
	/// helices ordered by height, turned about z so that the last marker lies in the direction of −y.
	std::vector<Eigen::Vector3d> helixMarkers(const ConeBeamCalibration::Phantom& phantom);

	/// Writes a phantom file's text.
	void writePhantom(std::ostream& out, const std::vector<Eigen::Vector3d>& markers);
	/// Reads a phantom file. On failure logs the reason with the path (error, "CT.Calibration") and
	/// leaves `markers` untouched. The last number must be followed by whitespace.
	bool readPhantom(const std::string& path, std::vector<Eigen::Vector3d>& markers);

	/// Writes a points file's text (the lists as they are; sort them first).
	void writePoints(std::ostream& out, const PointLists& lists);
	/// Reads a points file; the stream is checked after every number, so a truncated or malformed file
	/// is refused ("Could not read from file:" + path, error, "CT.Calibration") and leaves `lists`
	/// untouched, as is anything but whitespace after the last list. Counts from the file never size an
	/// allocation by themselves.
	bool readPoints(const std::string& path, PointLists& lists);

	/// Orders every list by track id (equal ids keep their order).
	void sortByTrack(PointLists& lists);
}
