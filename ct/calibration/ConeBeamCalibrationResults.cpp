#include "ct/calibration/ConeBeamCalibration.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/TemporaryFile.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/Geometry.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <locale>
#include <numbers>
#include <numeric>

namespace Ostrelan::CT
{
	namespace
	{

		/// The unit vector of v; a zero vector stays as it is.
		Eigen::Vector3d unit(const Eigen::Vector3d& v)
		{
			const double n = v.norm();
			return n > 0.0 ? Eigen::Vector3d(v / n) : v;
		}

		/// Radial and axial deviation of the points from a circle fitted through them; false when the
		/// fit fails.
		bool circleDeviations(const std::vector<Eigen::Vector3d>& points, std::vector<double>& radial,
							  std::vector<double>& axial, Eigen::Vector3d& centre)
		{
			double radius = 0.0;
			Eigen::Matrix3d rotation;
			if (Geometry::fitCircle3D(points, centre, radius, rotation, nullptr, false) != 0)
				return false;
			for (size_t i = 0; i < points.size(); ++i)
			{
				const Eigen::Vector3d q = rotation * (points[i] - centre);
				radial[i] = std::hypot(q.x(), q.y()) - radius;
				axial[i] = q.z();
			}
			return true;
		}

		/// Angles (degrees) between consecutive points seen from the centre.
		void angleSteps(const std::vector<Eigen::Vector3d>& points, const Eigen::Vector3d& centre,
						std::vector<double>& steps)
		{
			for (size_t j = 0; j + 1 < points.size(); ++j)
			{
				// Rounding may carry the cosine of two equal directions just past 1.
				const double c = unit(points[j] - centre).dot(unit(points[j + 1] - centre));
				steps[j] = std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / std::numbers::pi;
			}
		}

		/// Writes a text file through `write`; false (and the path logged) when it cannot be written.
		bool writeTextFile(const Filesystem::Path& path, const std::function<void(std::ostream&)>& write)
		{
			// Written beside the file and renamed over it: a full disk leaves the old results whole.
			const std::string problem = Filesystem::writeWholeFile(path.string(), [&write](std::ostream& out) {
				out.imbue(std::locale::classic());
				write(out);
				return true;
			});
			if (!problem.empty())
			{
				// The error keeps the sentence it always had (log filters may look for it); the cause follows.
				Log::log(Log::ERROR, ConeBeamCalibration::kCategory, "Could not write file:" + path.string());
				Log::log(Log::INFO, ConeBeamCalibration::kCategory, path.string() + ": " + problem);
				return false;
			}
			return true;
		}

		template <typename Matrix>
		void writeRowByRow(std::ostream& out, const Matrix& m)
		{
			for (Eigen::Index r = 0; r < m.rows(); ++r)
				for (Eigen::Index c = 0; c < m.cols(); ++c)
					out << m(r, c) << ' ';
		}

		double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); }
	}

	std::optional<ConeBeamCalibration::Statistics> ConeBeamCalibration::computeStatistics() const
	{
		// One rotation and one translation per frame: anything else is no calibrated trajectory.
		if (m_R.empty() || int(m_R.size()) != m_numFrames || int(m_t.size()) != m_numFrames)
			return std::nullopt;

		const int frames = m_numFrames;
		Statistics s;
		s.radialDeviationSource.assign(frames, 0.0);
		s.axialDeviationSource.assign(frames, 0.0);
		s.radialDeviationDetector.assign(frames, 0.0);
		s.axialDeviationDetector.assign(frames, 0.0);
		s.deltaAngleSource.assign(frames - 1, 0.0);
		s.deltaAngleDetector.assign(frames - 1, 0.0);

		// The source, and a point on the detector: along the ray through the image centre, at the focal
		// length converted into the unit of the pixel size.
		const Eigen::Vector3d imageCentre(m_imageWidth / 2.0, m_imageHeight / 2.0, 1.0);
		std::vector<Eigen::Vector3d> sources(frames);
		std::vector<Eigen::Vector3d> detectors(frames);
		for (int i = 0; i < frames; ++i)
		{
			sources[i] = -m_R[i].transpose() * m_t[i];
			const Eigen::Vector3d direction = unit((m_K * m_R[i]).inverse() * imageCentre);
			detectors[i] = sources[i] + m_K(0, 0) * m_pixelSize * direction;
		}

		Eigen::Vector3d sourceCentre;
		Eigen::Vector3d detectorCentre;
		if (!circleDeviations(sources, s.radialDeviationSource, s.axialDeviationSource, sourceCentre) ||
			!circleDeviations(detectors, s.radialDeviationDetector, s.axialDeviationDetector, detectorCentre))
			return std::nullopt;
		angleSteps(sources, sourceCentre, s.deltaAngleSource);
		angleSteps(detectors, detectorCentre, s.deltaAngleDetector);
		return s;
	}

	bool ConeBeamCalibration::saveCalibration(const std::string& folderName) const
	{
		const Filesystem::Path folder(folderName);
		const Filesystem::Directory directory(folder);
		if (!directory.exists() && !directory.createRecursive())
		{
			Log::log(Log::ERROR, kCategory, "Error creating directory for calibration results");
			return false;
		}

		bool ok = true;
		// The translations are written for the frames that have a rotation; a shorter list of
		// translations ends both files early instead of reading past it.
		const size_t posed = std::min(m_R.size(), m_t.size());
		ok &= writeTextFile(folder / "P.txt", [&](std::ostream& out) {
			for (size_t i = 0; i < posed; ++i)
			{
				Eigen::Matrix<double, 3, 4> Rt;
				Rt << m_R[i], m_t[i];
				writeRowByRow(out, (m_K * Rt).eval());
				out << std::endl;
			}
		});
		ok &= writeTextFile(folder / "K.txt", [&](std::ostream& out) { writeRowByRow(out, m_K); });
		ok &= writeTextFile(folder / "R.txt", [&](std::ostream& out) {
			for (const Eigen::Matrix3d& R : m_R)
			{
				writeRowByRow(out, R);
				out << std::endl;
			}
		});
		ok &= writeTextFile(folder / "t.txt", [&](std::ostream& out) {
			for (size_t i = 0; i < posed; ++i)
			{
				writeRowByRow(out, m_t[i].transpose());
				out << std::endl;
			}
		});
		ok &= writeTextFile(folder / "X.txt", [&](std::ostream& out) {
			for (const Eigen::Vector3d& X : m_X)
			{
				writeRowByRow(out, X.transpose());
				out << std::endl;
			}
		});
		ok &= writeTextFile(folder / "info.txt", [&](std::ostream& out) { out << "MRE: " << m_meanReprojectionError; });

		Properties tree("Properties");
		Properties* geometry = tree.addSubProperties("Geometry");
		const Vision::DeviceParameters& d = m_deviceParameters;
		geometry->setParam("angleRange", d.angleRange);
		geometry->setParam("angleTilt", d.angleTilt);
		geometry->setParam("detOffsetX", d.detOffsetX);
		geometry->setParam("detRotation", d.detRotation);
		geometry->setParam("detShearX", d.detShearX);
		geometry->setParam("detShearY", d.detShearY);
		geometry->setParam("detSizeX", d.detSizeX);
		geometry->setParam("detSizeY", d.detSizeY);
		geometry->setParam("angleStart", d.angleStart);
		geometry->setParam("reconOffsetX", d.reconOffsetX);
		geometry->setParam("reconOffsetY", d.reconOffsetY);
		geometry->setParam("reconOffsetZ", d.reconOffsetZ);
		geometry->setParam("reconRotX", d.reconRotX);
		geometry->setParam("reconRotY", d.reconRotY);
		geometry->setParam("sourceDetDistance", d.sourceDetDistance);
		geometry->setParam("sourcePatDistance", d.sourcePatDistance);
		// The reconstruction size of the legacy geometry that these files are loaded into.
		geometry->setParam("reconSize", 196.2);
		geometry->setParam("intensityScale", 1.0);

		const std::optional<Statistics> statistics = computeStatistics();
		if (statistics && !statistics->deltaAngleSource.empty() && !statistics->deltaAngleDetector.empty())
		{
			Properties* block = tree.addSubProperties("Statistics");
			const auto [minSource, maxSource] =
				std::minmax_element(statistics->deltaAngleSource.begin(), statistics->deltaAngleSource.end());
			const auto [minDetector, maxDetector] =
				std::minmax_element(statistics->deltaAngleDetector.begin(), statistics->deltaAngleDetector.end());
			block->setParam("meanDeltaAngleSource", mean(statistics->deltaAngleSource));
			block->setParam("minDeltaAngleSource", *minSource);
			block->setParam("maxDeltaAngleSource", *maxSource);
			block->setParam("meanDeltaAngleDetector", mean(statistics->deltaAngleDetector));
			block->setParam("minDeltaAngleDetector", *minDetector);
			block->setParam("maxDeltaAngleDetector", *maxDetector);
		}
		else
			Log::log(Log::ERROR, kCategory, "Failed to compute statistics");

		const Filesystem::Path xml = folder / "deviceParameters.xml";
		if (!PropertiesIO::saveToXML(tree, xml, 0, ""))
		{
			Log::log(Log::ERROR, kCategory, "Could not write file:" + xml.string());
			ok = false;
		}
		return ok;
	}
}
