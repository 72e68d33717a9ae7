#include "ct/calibration/PhantomFiles.h"

#include "host/core/Log.h"
#include "host/core/TextFile.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <locale>
#include <numbers>
#include <ostream>
#include <utility>

namespace Ostrelan::CT::PhantomFiles
{
	namespace
	{
		constexpr const char* kCategory = ConeBeamCalibration::kCategory;

		void logError(const std::string& text) { Log::log(Log::ERROR, kCategory, text); }

		/// The file opened for reading as text, or not opened (with the reason logged) when it is a device,
		/// a pipe or far larger than a list of points can be: those would be read without end or block.
		std::ifstream openText(const std::string& path)
		{
			constexpr std::uint64_t kMaxBytes = 64u << 20;
			if (const std::string problem = TextFile::problem(path, kMaxBytes); !problem.empty() && problem != "no such file")
			{
				logError("The file " + path + " is not read: " + problem);
				return std::ifstream();
			}
			std::ifstream in(path);
			in.imbue(std::locale::classic());
			return in;
		}
	}

	std::vector<Eigen::Vector3d> helixMarkers(const ConeBeamCalibration::Phantom& phantom)
	{
		const int n = phantom.numSpheres;
		const double h = phantom.deltaHeight;
		const double r = phantom.diameter * 0.5;
		std::vector<Eigen::Vector3d> markers;

		// Angle and height are carried from marker to marker by additions, as a helix is drawn.
		double a = 0.0;
		double z = (n - 1) * (h * 0.5);
		for (int i = 0; i < n; ++i)
		{
			markers.emplace_back(r * std::cos(a / 180.0 * std::numbers::pi), r * std::sin(a / 180.0 * std::numbers::pi), z);
			a += phantom.deltaAngle;
			z -= h;
		}
		if (phantom.doubleHelix)
		{
			a = 0.0;
			z = (n - 1) * (h * 0.5) - h * 0.5;
			for (int i = 0; i < n; ++i)
			{
				markers.emplace_back(r * std::cos((a + 180.0) / 180.0 * std::numbers::pi), r * std::sin((a + 180.0) / 180.0 * std::numbers::pi), z);
				a += phantom.deltaAngle;
				z -= h;
			}
			// Highest first: with a positive height step the two helices alternate.
			std::vector<std::pair<int, double>> order;
			for (int i = 0; i < int(markers.size()); ++i)
				order.emplace_back(i, markers[i].z());
			std::stable_sort(order.begin(), order.end(), [](const auto& l, const auto& r) { return l.second > r.second; });
			std::vector<Eigen::Vector3d> sorted;
			for (const auto& [index, height] : order)
				sorted.push_back(markers[index]);
			markers = std::move(sorted);
		}
		if (markers.empty())
			return markers;

		// Turn about z so that the last marker points to −y. acos gives the angle but not its sign: the
		// turn by +φ is taken when it lands on −y, otherwise the one by −φ.
		Eigen::Vector2d u = markers.back().head<2>();
		if (u.norm() > 0.0)
			u /= u.norm();
		const double phi = std::acos(std::clamp(-u.y(), -1.0, 1.0));
		const Eigen::Matrix3d plus = Eigen::AngleAxisd(phi, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		const Eigen::Matrix3d minus = Eigen::AngleAxisd(-phi, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		Eigen::Vector2d v = (plus * Eigen::Vector3d(u.x(), u.y(), 0.0)).head<2>();
		if (v.norm() > 0.0)
			v /= v.norm();
		const Eigen::Matrix3d& turn = (1.0 - v.dot(Eigen::Vector2d(0.0, -1.0)) < 1e-10) ? plus : minus;
		for (Eigen::Vector3d& p : markers)
			p = turn * p;
		return markers;
	}

	void writePhantom(std::ostream& out, const std::vector<Eigen::Vector3d>& markers)
	{
		out.imbue(std::locale::classic());
		out << markers.size() << '\n';
		for (const Eigen::Vector3d& p : markers)
			out << p.x() << ' ' << p.y() << "  " << p.z() << '\n';
	}

	bool readPhantom(const std::string& path, std::vector<Eigen::Vector3d>& markers)
	{
		std::ifstream in = openText(path);
		if (!in.good())
		{
			logError("Could not open file:" + path);
			return false;
		}
		int n = 0;
		in >> n;
		if (!in.good() || n < 1 || n > kMaxMarkers)
		{
			logError("Could not load number of points from file:" + path);
			return false;
		}
		std::vector<Eigen::Vector3d> read;
		for (int i = 0; i < n && in.good(); ++i)
		{
			Eigen::Vector3d p;
			in >> p.x() >> p.y() >> p.z();
			read.push_back(p);
		}
		// good() also fails when the last number ended at the end of the file: a complete file ends
		// with a line break.
		if (!in.good())
		{
			logError("Could not load points for phantom from file:" + path);
			return false;
		}
		markers = std::move(read);
		return true;
	}

	void writePoints(std::ostream& out, const PointLists& lists)
	{
		out.imbue(std::locale::classic());
		out << lists.size() << '\n';
		for (const auto& list : lists)
		{
			out << list.size() << '\n';
			for (const PointInfo& p : list)
				out << p.center.x() << ' ' << p.center.y() << ' ' << p.radius << ' ' << p.trackId << '\n';
		}
	}

	bool readPoints(const std::string& path, PointLists& lists)
	{
		std::ifstream in = openText(path);
		if (!in.good())
		{
			logError("Could not read from file:" + path);
			return false;
		}
		// Every count is checked against what the file really holds: lists and points are appended one
		// by one as they are read, so a huge count in a short file ends at the first missing number.
		PointLists read;
		int numLists = 0;
		bool ok = static_cast<bool>(in >> numLists) && numLists >= 0;
		for (int f = 0; ok && f < numLists; ++f)
		{
			int numPoints = 0;
			ok = static_cast<bool>(in >> numPoints) && numPoints >= 0;
			std::vector<PointInfo> list;
			for (int i = 0; ok && i < numPoints; ++i)
			{
				PointInfo p;
				ok = static_cast<bool>(in >> p.center.x() >> p.center.y() >> p.radius >> p.trackId);
				if (ok)
					list.push_back(p);
			}
			if (ok)
				read.push_back(std::move(list));
		}
		// Whatever follows the last list is no part of a points file (a track id "1.5" leaves ".5").
		if (ok)
			ok = (in >> std::ws).eof();
		if (!ok)
		{
			logError("Could not read from file:" + path);
			return false;
		}
		lists = std::move(read);
		return true;
	}

	void sortByTrack(PointLists& lists)
	{
		for (auto& list : lists)
			std::stable_sort(list.begin(), list.end(),
							 [](const PointInfo& a, const PointInfo& b) { return a.trackId < b.trackId; });
	}
}
