#include "ct/simulation/SheppLogan.h"

#include "host/core/Log.h"
#include "host/core/ParamType.h"
#include "host/core/ParameterDescription.h"
#include "host/core/PixelType.h"
#include "host/core/Platform.h"
#include "host/core/Properties.h"
#include "host/core/Timer.h"
#include "host/lib/DataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <omp.h>
#include <sstream>
#include <string>

namespace Ostrelan::CT
{
	namespace
	{
		constexpr const char* kSheppLoganCategory = "CT.SheppLogan";

		/// The voxel types the phantom is made of, with their names and codes.
		const std::vector<ParameterChoice>& voxelTypes()
		{
			static const std::vector<ParameterChoice> types = {
				{"UByte", int(PixelType::UByte)}, {"UShort", int(PixelType::UShort)}, {"Float", int(PixelType::Float)}};
			return types;
		}

		bool madeOf(PixelType type)
		{
			return std::any_of(voxelTypes().begin(), voxelTypes().end(), [&](const ParameterChoice& c) { return c.code == int(type); });
		}

		/// Why a phantom of this size and type cannot be made on this machine, or empty when it can (sizes
		/// below one voxel and unknown types are refused elsewhere). In doubles: the product of three ints can
		/// pass 2^64.
		std::string sizeProblem(int dim, int zDim, PixelType type)
		{
			const int slices = zDim != 0 ? zDim : dim;
			const bool knownType = madeOf(type);
			if (dim < 1 || slices < 1 || !knownType)
				return {};
			const double bytes = double(dim) * double(dim) * double(slices) * double(pixelTypeSize(type));
			const std::uint64_t memory = Platform::physicalMemoryBytes();
			if (memory == 0 || bytes <= double(memory))
				return {};
			std::ostringstream text;
			text.precision(15);
			text << "The phantom of " << dim << " x " << dim << " x " << slices << " voxels would need " << bytes << " bytes, more than the "
				 << memory << " bytes of memory of this machine";
			return text.str();
		}

		/// One ellipsoid row with everything the voxel loop needs, in plain numbers so that the loop stays
		/// cheap in every build.
		struct Ellipsoid
		{
			double intensity;
			double inner[3]; // squared semi-axes
			double outer[3]; // squared semi-axes of the soft edge's outer surface
			double centre[3];
			double rotation[3][3];
		};

		std::vector<Ellipsoid> prepareEllipsoids(const std::vector<double>& table, double w)
		{
			std::vector<Ellipsoid> rows;
			for (size_t r = 0; r + 9 < table.size(); r += 10)
			{
				const double* v = &table[r];
				const double cp = std::cos(v[7] * std::numbers::pi / 180.0), sp = std::sin(v[7] * std::numbers::pi / 180.0);
				const double ct = std::cos(v[8] * std::numbers::pi / 180.0), st = std::sin(v[8] * std::numbers::pi / 180.0);
				const double cs = std::cos(v[9] * std::numbers::pi / 180.0), ss = std::sin(v[9] * std::numbers::pi / 180.0);
				Ellipsoid e{v[0],
							{v[1] * v[1], v[2] * v[2], v[3] * v[3]},
							{(v[1] + w) * (v[1] + w), (v[2] + w) * (v[2] + w), (v[3] + w) * (v[3] + w)},
							{v[4], v[5], v[6]},
							{{cs * cp - ct * sp * ss, cs * sp + ct * cp * ss, ss * st},
							 {-ss * cp - ct * sp * cs, -ss * sp + ct * cp * cs, cs * st},
							 {st * sp, -st * cp, ct}}};
				rows.push_back(e);
			}
			return rows;
		}

		double sumAt(const std::vector<Ellipsoid>& rows, const double p[3], bool smooth)
		{
			double sum = 0.0;
			for (const Ellipsoid& e : rows)
			{
				double q2[3];
				for (int k = 0; k < 3; ++k)
				{
					const double q = e.rotation[k][0] * p[0] + e.rotation[k][1] * p[1] + e.rotation[k][2] * p[2] - e.centre[k];
					q2[k] = q * q;
				}
				const double H = q2[0] / e.inner[0] + q2[1] / e.inner[1] + q2[2] / e.inner[2];
				if (H <= 1.0)
					sum += e.intensity;
				else if (smooth)
				{
					const double G = q2[0] / e.outer[0] + q2[1] / e.outer[1] + q2[2] / e.outer[2];
					if (G <= 1.0)
						sum += e.intensity * (1.0 - G) / (H - G);
				}
			}
			return sum;
		}

		/// The phantom's voxels, or null when the progress was cancelled before every slice was made (the ring
		/// phantom on a few hundred voxels a side takes many seconds).
		template <typename T>
		std::unique_ptr<MemImage> rasterise(const std::vector<double>& table, int dim, int zDim, double extent, double smooth,
											Progress* progress)
		{
			const int nz = zDim != 0 ? zDim : dim;
			// One step per slice; only the calling thread reports and looks for a Cancel, the others see it
			// through the flag and skip their remaining slices. Opened before the volume is allocated, so a
			// Cancel given at once is seen before any work.
			Progress::Task task(progress, nz, "Creating the phantom...");
			if (task.wasCanceled())
				return nullptr;
			// Not zero-filled: the loop writes every voxel, and a volume of hundreds of voxels a side would
			// otherwise be written whole once before the loop, with no report and no look at a Cancel.
			const ImageDescriptor layout(pixelTypeOf<T>(), dim, dim, nz);
			auto image = std::make_unique<TypedImage<T>>(layout, std::unique_ptr<T[]>(new T[layout.size()]));
			const double s = extent / dim;
			image->setSpacing(Eigen::Vector3d(s, s, s), true);
			const double scale = std::is_floating_point_v<T> ? 1.0 : double(std::numeric_limits<T>::max());
			const std::vector<Ellipsoid> rows = prepareEllipsoids(table, 2.0 * smooth / dim);
			const bool soft = smooth > 0.0;
			Timer timer;
			T* out = image->pointer();
			std::atomic<int> done{0};
			std::atomic<bool> cancelled{false};
#pragma omp parallel for schedule(static)
			for (int d = 0; d < nz; ++d)
			{
				if (cancelled.load(std::memory_order_relaxed))
					continue;
				const double z = nz == 1 ? 0.0 : (d + 0.5 - dim / 2.0) * 2.0 / dim;
				for (int i = 0; i < dim; ++i)
					for (int j = 0; j < dim; ++j)
					{
						const double p[3] = {(j + 0.5 - dim / 2.0) * 2.0 / dim, (i + 0.5 - dim / 2.0) * 2.0 / dim, z};
						double value = sumAt(rows, p, soft) * scale;
						// Integer voxels take the truncated sum, kept inside the type's range.
						if constexpr (!std::is_floating_point_v<T>)
							value = std::clamp(value, 0.0, scale);
						out[size_t(j) + size_t(dim) * (size_t(i) + size_t(dim) * size_t(d))] = static_cast<T>(value);
					}
				const int finished = done.fetch_add(1, std::memory_order_relaxed) + 1;
				if (omp_get_thread_num() == 0 && progress)
				{
					task.setCurrentStep(finished);
					if (task.wasCanceled())
						cancelled.store(true, std::memory_order_relaxed);
				}
			}
			if (cancelled.load())
				return nullptr;
			LOG_INFO(kSheppLoganCategory, "Creating Shepp-Logan phantom volume took " << timer.getPassedMs() << " ms");
			return image;
		}
	}

	SheppLogan::~SheppLogan() = default;

	bool SheppLogan::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 0)
			return false;
		if (out)
			*out = new SheppLogan();
		return true;
	}

	void SheppLogan::configure(const Properties* properties)
	{
		if (!properties)
			return;
		properties->param("mode", m_mode);
		// A type the phantom is not made of would give no volume: it is refused at once and the type stays.
		int type = int(m_type);
		if (properties->param("type", type))
		{
			if (madeOf(PixelType(type)))
				m_type = PixelType(type);
			else
				LOG_ERROR(kSheppLoganCategory, "The phantom is made of unsigned 8-bit (5121), unsigned 16-bit (5123) or float (5126) voxels, not of type "
												 << type << "; the type stays " << int(m_type) << ".");
		}
		// A size the machine cannot hold is refused at once, with its figures; the size stays.
		int dim = m_dim, zDim = m_zDim;
		properties->param("dim", dim);
		properties->param("zDim", zDim);
		if (dim < 1 || zDim < 0)
			LOG_ERROR(kSheppLoganCategory, "The phantom needs at least one voxel along each axis (dim " << dim << ", zDim " << zDim
																		   << "); the size stays " << m_dim << " x " << m_dim << " x "
																		   << (m_zDim != 0 ? m_zDim : m_dim) << ".");
		else if (const std::string problem = sizeProblem(dim, zDim, m_type); !problem.empty())
			LOG_ERROR(kSheppLoganCategory, problem << "; the size stays " << m_dim << " x " << m_dim << " x " << (m_zDim != 0 ? m_zDim : m_dim) << ".");
		else
		{
			m_dim = dim;
			m_zDim = zDim;
		}
		double extent = m_extent;
		if (properties->param("extent", extent))
		{
			if (extent > 0.0 && std::isfinite(extent))
				m_extent = extent;
			else
				LOG_ERROR(kSheppLoganCategory, "The phantom's extent must be a positive number; it stays " << m_extent << ".");
		}
		double smooth = m_smooth;
		if (properties->param("smooth", smooth))
		{
			if (smooth >= 0.0 && std::isfinite(smooth))
				m_smooth = smooth;
			else
				LOG_ERROR(kSheppLoganCategory, "The soft edge's width must be a number of at least 0; it stays " << m_smooth << ".");
		}
	}

	void SheppLogan::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("mode", m_mode);
		properties->setParamType("mode", PropertiesDetail::TypeChoice);
		setChoiceAttributes(*properties, "mode", {{"Shepp-Logan head", 0}, {"Ring phantom", 1}});
		properties->setParam("type", int(m_type));
		setChoiceAttributes(*properties, "type", voxelTypes());
		properties->setParam("dim", m_dim);
		properties->setParamAttributes("dim", "min: 1");
		properties->setParam("zDim", m_zDim);
		properties->setParamAttributes("zDim", {{"min", "0"}, {"description", "The number of slices; 0 makes as many as \"dim\"."}});
		properties->setParam("extent", m_extent);
		properties->setParamAttributes("extent", {{"description", "The phantom's size along each axis; above 0."}});
		properties->setParam("smooth", m_smooth);
		properties->setParamAttributes("smooth", {{"min", "0"}, {"description", "The width of the soft edges in voxels; 0 makes hard edges."}});
	}

	void SheppLogan::setParameters(int mode, PixelType type, int dim, double extent, double smooth, int zDim)
	{
		m_mode = mode;
		m_type = type;
		m_dim = dim;
		m_extent = extent;
		m_smooth = smooth;
		m_zDim = zDim;
	}

	std::vector<double> SheppLogan::sheppLoganTable()
	{
		return {
			1.0,  0.69,	  0.92,	 0.81, 0.0,	  0.0,	  0.0,	 0.0,	0.0, 0.0,  //
			-0.8, 0.6624, 0.874, 0.78, 0.0,	  -0.0184, 0.0,	 0.0,	0.0, 0.0,  //
			-0.2, 0.11,	  0.31,	 0.22, 0.22,  0.0,	  0.0,	 -18.0, 0.0, 10.0, //
			-0.2, 0.16,	  0.41,	 0.28, -0.22, 0.0,	  0.0,	 18.0,	0.0, 10.0, //
			0.1,  0.21,	  0.25,	 0.41, 0.0,	  0.35,	  -0.15, 0.0,	0.0, 0.0,  //
			0.1,  0.046,  0.046, 0.05, 0.0,	  0.1,	  0.25,	 0.0,	0.0, 0.0,  //
			0.1,  0.046,  0.046, 0.05, 0.0,	  -0.1,	  0.25,	 0.0,	0.0, 0.0,  //
			0.1,  0.046,  0.023, 0.05, -0.08, -0.605, 0.0,	 0.0,	0.0, 0.0,  //
			0.1,  0.023,  0.023, 0.02, 0.0,	  -0.606, 0.0,	 0.0,	0.0, 0.0,  //
			0.1,  0.023,  0.046, 0.02, 0.06,  -0.605, 0.0,	 0.0,	0.0, 0.0,
		};
	}

	std::vector<double> SheppLogan::ringTable()
	{
		std::vector<double> table = {0.5, 0.92, 0.92, 2.5, 0.0, 0.0, -0.95, 0.0, 0.0, 0.0, //
									 -0.4, 0.78, 0.78, 2.5, 0.0, 0.0, -1.05, 0.0, 0.0, 0.0};
		for (int k = 0; k < 9; ++k)
		{
			const double z = (k * 0.125 - 0.5) * 1.25;
			const double t = std::abs(z + 1.0) / 2.5;
			const double rho = 0.8500000000000001 * std::sqrt(1.0 - t * t);
			for (int j = 0; j < 28; ++j)
			{
				const double alpha = j * 2.0 * std::numbers::pi / 28.0;
				table.insert(table.end(), {0.5, 0.04, 0.04, 0.04, std::sin(alpha) * rho, std::cos(alpha) * rho, z, 0.0, 0.0, 0.0});
			}
		}
		return table;
	}

	void SheppLogan::compute()
	{
		setStatus(Running);
		// An earlier untaken volume must not pass for the result of this run.
		m_output.reset();
		if (m_dim < 1 || m_zDim < 0 || !(m_extent > 0.0) || !std::isfinite(m_extent))
		{
			LOG_ERROR(kSheppLoganCategory, "The phantom needs a positive size and extent.");
			setStatus(InvalidInput);
			return;
		}
		// Checked before the volume is allocated, so that a size too large fails with its figures.
		if (const std::string problem = sizeProblem(m_dim, m_zDim, m_type); !problem.empty())
		{
			LOG_ERROR(kSheppLoganCategory, problem << ".");
			setStatus(InvalidInput);
			return;
		}
		const std::vector<double> table = m_mode == 0 ? sheppLoganTable() : ringTable();
		std::unique_ptr<MemImage> image;
		switch (m_type)
		{
			case PixelType::UByte: image = rasterise<uint8_t>(table, m_dim, m_zDim, m_extent, m_smooth, progress()); break;
			case PixelType::UShort: image = rasterise<uint16_t>(table, m_dim, m_zDim, m_extent, m_smooth, progress()); break;
			case PixelType::Float: image = rasterise<float>(table, m_dim, m_zDim, m_extent, m_smooth, progress()); break;
			default:
				LOG_ERROR(kSheppLoganCategory, "The phantom is made of unsigned 8-bit (5121), unsigned 16-bit (5123) or float (5126) voxels, not of type "
										 << int(m_type) << ".");
				setStatus(InvalidInput);
				return;
		}
		if (!image)
		{
			LOG_INFO(kSheppLoganCategory, "Creating the phantom was cancelled.");
			setStatus(Cancelled);
			return;
		}
		m_output = std::make_unique<SharedImageSet>(std::move(image));
		m_output->setModality(Data::CT);
		setStatus(Success);
	}

	OwningDataList SheppLogan::takeOutput()
	{
		OwningDataList list;
		list.add(std::move(m_output));
		return list;
	}
}
