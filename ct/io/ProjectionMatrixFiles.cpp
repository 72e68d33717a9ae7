#include "ct/io/ProjectionMatrixFiles.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/Legacy/IniFile.h"
#include "ct/Legacy/MatrixText.h"
#include "ct/io/TextSideFile.h"
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/core/String.h"
#include "host/core/TextFile.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/LU>

#include <cmath>
#include <exception>
#include <fstream>
#include <map>
#include <string>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kProjectionMatrixFilesCategory = "CT.ProjectionMatrixIoAlgorithm";

		/// Longest line read: a matrix line in any sane layout is far shorter.
		constexpr size_t kMaxLine = 64 * 1024;

		// The numbers of one line; false (with the messages) for a piece that is no number or a count
		// other than N. conversionLogged keeps the conversion message to one per file. The piece itself is
		// not quoted: the file may be anything a path setting names.
		bool lineValues(const std::string& line, int N, size_t number, const std::string& path,
						std::vector<double>& values, bool& conversionLogged)
		{
			values.clear();
			bool converted = true;
			size_t index = 0;
			for (const std::string& piece : String::split(line, " ", String::SplitOptions::SkipEmpty))
			{
				++index;
				double v = 0.0;
				if (MatrixText::parseNumber(piece, v))
					values.push_back(v);
				else
				{
					if (!conversionLogged)
						LOG_ERROR(kProjectionMatrixFilesCategory, "Error converting string to double: piece " << index << " of line " << number
																						<< " of " << printable(path, 256)
																						<< " is not a number.");
					conversionLogged = true;
					converted = false;
				}
			}
			if (!converted)
				return false;
			if (int(values.size()) != N)
			{
				LOG_ERROR(kProjectionMatrixFilesCategory, "Expected " << N << " values per line, got " << values.size() << " values.");
				return false;
			}
			return true;
		}

		/// The next line without its line feed (and a carriage return before it); false at the end of the
		/// file. A line longer than kMaxLine stops with `tooLong` set, after reading no more than that.
		bool nextLine(std::streambuf& in, std::string& line, bool& tooLong)
		{
			line.clear();
			tooLong = false;
			bool any = false;
			for (;;)
			{
				const int c = in.sbumpc();
				if (c == std::char_traits<char>::eof())
					break;
				any = true;
				if (c == '\n')
					break;
				if (line.size() == kMaxLine)
				{
					tooLong = true;
					return true;
				}
				line.push_back(char(c));
			}
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			return any;
		}

		// One matrix per non-empty line; rows of the matrix come one after the other on the line.
		template <typename Matrix>
		bool readMatrixFile(const Filesystem::File& file, std::vector<Matrix>& matrices, size_t maxMatrices)
		{
			constexpr int N = int(Matrix::RowsAtCompileTime * Matrix::ColsAtCompileTime);
			// Lines and matrices are counted as they are read; a device or a pipe is refused unopened, as
			// opening a pipe waits for a writer.
			if (const std::string problem = TextFile::problem(file.string(), UINT64_MAX); !problem.empty() && problem != "no such file")
			{
				LOG_ERROR(kProjectionMatrixFilesCategory, "Could not open " << printable(file.string(), 256) << ": " << problem);
				return false;
			}
			std::ifstream in = file.openForReading();
			if (!in.good())
			{
				LOG_ERROR(kProjectionMatrixFilesCategory, "Could not open " << printable(file.string(), 256));
				return false;
			}
			matrices.clear();
			std::string line;
			std::vector<double> values;
			bool conversionLogged = false, tooLong = false;
			for (size_t number = 1;; ++number)
			{
				// The stream buffer throws where a read fails (a folder given as a file, an I/O error).
				try
				{
					if (!nextLine(*in.rdbuf(), line, tooLong))
						break;
				}
				catch (const std::exception&)
				{
					LOG_ERROR(kProjectionMatrixFilesCategory, "I/O error occurred: the file could not be read");
					return false;
				}
				if (tooLong)
				{
					LOG_ERROR(kProjectionMatrixFilesCategory, "The line " << number << " of " << printable(file.string(), 256) << " is longer than "
													  << kMaxLine << " characters.");
					return false;
				}
				if (line.empty())
					continue;
				if (matrices.size() == maxMatrices)
				{
					LOG_ERROR(kProjectionMatrixFilesCategory, printable(file.string(), 256) << " holds more than " << maxMatrices << " matrices.");
					return false;
				}
				if (!lineValues(line, N, number, file.string(), values, conversionLogged))
					return false;
				Matrix m;
				for (int k = 0; k < N; ++k)
					m(k / 4, k % 4) = values[size_t(k)];
				matrices.push_back(m);
			}
			if (in.bad())
			{
				LOG_ERROR(kProjectionMatrixFilesCategory, "I/O error occurred: the file could not be read");
				return false;
			}
			if (matrices.empty())
			{
				LOG_ERROR(kProjectionMatrixFilesCategory, "Loaded file was empty!");
				return false;
			}
			return true;
		}

		// The shot of a tracker file, computed before anything of the geometry changes.
		struct IniShot
		{
			double pixelSize = 0.0;
			Eigen::Matrix4d projection;
			Eigen::Matrix4d modelView;
			Eigen::Vector3d rotationCentre;
		};

		bool readIniValues(const std::map<std::string, std::string>& values, std::vector<double>& camera,
						   std::vector<double>& image, std::vector<double>& focal, std::vector<double>& pixel,
						   std::string& error)
		{
			std::vector<double> patient;
			if (!IniFile::numbers(values, "CArmTrackerToCamTrafo", 16, false, camera, error) ||
				!IniFile::numbers(values, "CArmTrackerToImageTrafo", 16, false, image, error) ||
				(values.count("PatientTrackerToCamTrafo") &&
				 !IniFile::numbers(values, "PatientTrackerToCamTrafo", 16, false, patient, error)) ||
				(values.count("FocalPoint") && !IniFile::numbers(values, "FocalPoint", 3, false, focal, error)) ||
				!IniFile::numbers(values, "SensorPixelSize", 1, true, pixel, error))
				return false;
			if (focal.empty())
				focal.assign(3, 0.0);
			if (!(pixel[0] > 0.0))
			{
				error = "the sensor pixel size " + std::to_string(pixel[0]) + " is not positive";
				return false;
			}
			return true;
		}

		bool computeIniShot(const std::map<std::string, std::string>& values, int width, int height, IniShot& shot,
							std::string& error)
		{
			std::vector<double> camera, image, focal, pixel;
			if (!readIniValues(values, camera, image, focal, pixel, error))
				return false;
			const double s = pixel[0];
			Eigen::FullPivLU<Eigen::Matrix4d> lu(IniFile::columnMajorMatrix(image));
			if (!lu.isInvertible())
			{
				error = "\"CArmTrackerToImageTrafo\" is singular";
				return false;
			}
			const Eigen::Matrix4d M = IniFile::columnMajorMatrix(camera) * lu.inverse();
			auto map = [&M](double x, double y, double z) {
				return Eigen::Vector3d((M * Eigen::Vector4d(x, y, z, 1.0)).head<3>());
			};
			const double hw = s * width / 2.0, hh = s * height / 2.0;
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			if (!ProjectiveGeometry::computeProjectionMatrix(map(focal[0], focal[1], focal[2]), map(-hw, hh, 0.0),
															 map(hw, hh, 0.0), map(hw, -hh, 0.0), map(-hw, -hh, 0.0),
															 width, height, K, R, t))
			{
				error = "the focal point and the detector give no camera";
				return false;
			}
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, 10.0, 10000.0,
																			  shot.projection, shot.modelView, false);
			shot.rotationCentre = map(focal[0] / 2.0, focal[1] / 2.0, focal[2] / 2.0);
			shot.pixelSize = s;
			if (!shot.projection.allFinite() || !shot.modelView.allFinite() || !shot.rotationCentre.allFinite())
			{
				error = "the shot gives no finite camera";
				return false;
			}
			return true;
		}
	}

	bool readMatrixFile3x4(const Filesystem::File& file, std::vector<Matrix3x4d>& matrices, size_t maxMatrices)
	{
		return readMatrixFile(file, matrices, maxMatrices);
	}

	bool readMatrixFile4x4(const Filesystem::File& file, std::vector<Eigen::Matrix4d>& matrices, size_t maxMatrices)
	{
		return readMatrixFile(file, matrices, maxMatrices);
	}

	bool readIniGeometryFile(const Filesystem::File& file, ConeBeamGeometry& geometry, int width, int height)
	{
		const std::string& path = file.string();
		if (width <= 0 || height <= 0)
		{
			LOG_ERROR(kProjectionMatrixFilesCategory, "Invalid INI geometry file " << path << ": no detector size for an image of " << width
															  << " x " << height << " pixels.");
			return false;
		}
		std::map<std::string, std::string> values;
		std::string error;
		IniShot shot;
		if (!IniFile::readTopLevelValues(path, values, error))
		{
			LOG_ERROR(kProjectionMatrixFilesCategory, error);
			return false;
		}
		if (!computeIniShot(values, width, height, shot, error))
		{
			LOG_ERROR(kProjectionMatrixFilesCategory, "Invalid INI geometry file " << path << ": " << error << ".");
			return false;
		}
		geometry.m_pars[ConeBeamGeometry::DetSizeX] = shot.pixelSize * width;
		geometry.m_pars[ConeBeamGeometry::DetSizeY] = shot.pixelSize * height;
		geometry.m_projMatrices.push_back(shot.projection);
		geometry.m_modelViewMatrices.push_back(shot.modelView);
		geometry.m_isoMatRotCtr = shot.rotationCentre;
		return true;
	}
}
