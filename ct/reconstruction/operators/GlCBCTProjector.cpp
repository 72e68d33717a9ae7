#include "ct/reconstruction/operators/GlCBCTProjector.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/DetectorPropertiesDataComponent.h"
#include "ct/data/FullGeometryRepresentation.h"
#include "ct/data/GeometryUtils.h"
#include "ct/data/GlWorkImages.h"
#include "ct/data/UpdateExpressionUtils.h"
#include "ct/reconstruction/operators/BackprojectionBatchPlan.h"
#include "ct/reconstruction/operators/GpuPassPlan.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/Timer.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/Debug.h"
#include "host/gl/GlInfo.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/gl/InvertDeformationAlgorithm.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/MultiAbstractInclude.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/Sampler.h"
#include "host/gl/StateGuard.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/Deformation.h"
#include "host/lib/Mask.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Ostrelan::CT
{
	namespace GlCBCTProjectorDetail
	{
		const char* const kCategory = "CT.GlCBCTProjector";

		/// The frames of a set that take part, in ascending order.
		std::vector<int> takingPart(const SharedImageSet& set)
		{
			std::vector<int> frames;
			const Selection selection = set.selection();
			for (int i = 0; i < set.size(); ++i)
				if (selection.isSelected(i, Selection::EmptyIsAll))
					frames.push_back(i);
			return frames;
		}

		void bindUnit(int unit, const GlImage& image, const GL::Sampler& sampler)
		{
			glBindTextureUnit(GLuint(unit), image.id());
			glBindSampler(GLuint(unit), sampler.id());
		}

		void unbindUnit(int unit)
		{
			glBindTextureUnit(GLuint(unit), 0);
			glBindSampler(GLuint(unit), 0);
		}

		/// Binds the partial sum that a draw adds, when it has one.
		void bindAccumulation(GL::Program& program, const GlImage* accum, int unit, const GL::Sampler& sampler)
		{
			if (!accum)
				return;
			bindUnit(unit, *accum, sampler);
			program.setArgument("_accum", unit);
		}

		/// The factor by which the backprojection scales a volume-to-clip matrix for the distance weight: the
		/// shader's weight is then 1 / w^2 in the scaled matrix's w. For a plane parallel to the detector the
		/// weight is the detector pixels per mm^2, 0.25 * width * height * |det(r_x, r_y, r_w)| / |r_w| / w^2
		/// (r_i the rows' first three entries, width and height the detector's pixels); scaling the matrix by
		/// s multiplies w by s and leaves the detector point, so s = 1 / sqrt of that constant.
		double distanceWeightScale(const Eigen::Matrix4d& m, const Eigen::Vector2d& pixels)
		{
			Eigen::Matrix3d rows;
			rows << m.block<1, 3>(0, 0), m.block<1, 3>(1, 0), m.block<1, 3>(3, 0);
			const double constant = 0.25 * pixels.x() * pixels.y() * std::abs(rows.determinant()) / rows.row(2).norm();
			if (!(constant > 0.0) || !std::isfinite(constant))
				throw std::runtime_error("A projection of the batch has no finite source");
			return 1.0 / std::sqrt(constant);
		}

		/// The backprojection's volume-to-clip matrices as a read-only RGBA32F image bound to image unit 0
		/// ("_matrixImage"): texel (r, k) is row x, y, w, z (r = 0, 1, 2, 3) of matrix k, each matrix times
		/// its scale (none given: 1). The shader reads them with imageLoad rather than from a uniform array:
		/// a software renderer (llvmpipe) compiles every uniform read of a fragment shader into a per-lane
		/// gather even at a constant offset, while an image load fetches a whole row at once; on 256^3
		/// volumes that took a fifth off the backprojection's CPU time. Image units are separate from the
		/// texture units that bound the batch size.
		class ProjectionMatrixImage
		{
		public:
			ProjectionMatrixImage(const std::vector<Eigen::Matrix4d>& matrices, const std::vector<double>& scales)
			{
				std::vector<float> rows;
				rows.reserve(matrices.size() * 16);
				for (size_t k = 0; k < matrices.size(); ++k)
				{
					const double scale = k < scales.size() ? scales[k] : 1.0;
					for (int r : {0, 1, 3, 2})
						for (int c = 0; c < 4; ++c)
							rows.push_back(float(scale * matrices[k](r, c)));
				}
				glCreateTextures(GL_TEXTURE_2D, 1, &m_id);
				glTextureStorage2D(m_id, 1, GL_RGBA32F, 4, GLsizei(matrices.size()));
				glTextureSubImage2D(m_id, 0, 0, 0, 4, GLsizei(matrices.size()), GL_RGBA, GL_FLOAT, rows.data());
				glBindImageTexture(0, m_id, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA32F);
			}
			~ProjectionMatrixImage()
			{
				glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA32F);
				glDeleteTextures(1, &m_id);
			}
			ProjectionMatrixImage(const ProjectionMatrixImage&) = delete;
			ProjectionMatrixImage& operator=(const ProjectionMatrixImage&) = delete;

		private:
			GLuint m_id = 0;
		};

		/// Unbinds what a draw bound and leaves its program.
		void endDraw(GL::Program& program, bool accumulated, int accumUnit)
		{
			if (accumulated)
				unbindUnit(accumUnit);
			program.unbindImages(true);
			program.disable();
		}

		/// Per-frame values of a cylindrical detector, in units of the detector width.
		struct CylinderValues
		{
			Eigen::Vector2f offset = Eigen::Vector2f::Zero();
			float radius = 1.f;
			float verticalRatio = 1.f;
			Eigen::Vector2f principalPoint = Eigen::Vector2f::Zero();
		};

		struct Detector
		{
			bool cylindrical = false;
			double width = 1.0; ///< detector width in mm (frame 0)
			const DetectorPropertiesDataComponent* properties = nullptr;
		};

		Detector detectorOf(const SharedImageSet& projections)
		{
			Detector d;
			d.properties = DetectorPropertiesDataComponent::get(projections);
			d.cylindrical = d.properties && d.properties->p_curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL;
			if (d.cylindrical)
			{
				const std::vector<GeometryUtils::FullGeometryRepresentation> geometry = GeometryUtils::perFrameGeometry(projections);
				if (!geometry.empty() && geometry.front().detectorDescriptor)
					d.width = geometry.front().detectorDescriptor->extent().x();
				else if (projections.size() > 0)
					d.width = projections.get(0)->descriptorWorld().extent().x();
				if (!(d.width > 0.0))
					throw std::runtime_error("The cylindrical detector has no width");
			}
			return d;
		}

		CylinderValues cylinderValues(const Detector& detector, const SharedImageSet& projections, int frame, const Eigen::Matrix4d& m)
		{
			CylinderValues c;
			const double distance = GeometryUtils::sourceToDetectorDistance(projections, frame);
			const double w = detector.width;
			const std::vector<Eigen::Vector2d>& offsets = detector.properties->p_curvedOffsets.value();
			const Eigen::Vector2d offset = frame < int(offsets.size()) ? offsets[size_t(frame)] : Eigen::Vector2d::Zero();
			c.offset = (offset / w).cast<float>();
			double radius = distance;
			const std::optional<std::vector<float>>& radii = detector.properties->p_radius.value();
			if (radii && frame < int(radii->size()))
				radius = double((*radii)[size_t(frame)]);
			c.radius = float(radius / w);
			c.verticalRatio = float(distance / w);
			const Eigen::Vector3d v = m.row(3).head<3>().transpose();
			const double r3 = m.row(3).head<3>().dot(v);
			c.principalPoint = Eigen::Vector2f(float(m.row(0).head<3>().dot(v) / r3), float(m.row(1).head<3>().dot(v) / r3));
			return c;
		}

		/// Sets the cylinder uniform arrays of both shaders for the listed frames, matrices holding their
		/// volume-to-clip matrices in the same order.
		void setCylinderValues(GL::Program& program, const Detector& detector, const SharedImageSet& projections, const std::vector<int>& frames,
			const std::vector<Eigen::Matrix4d>& matrices)
		{
			std::vector<Eigen::Vector2f> offsets, principalPoints;
			std::vector<float> radii, ratios;
			for (size_t q = 0; q < frames.size(); ++q)
			{
				const CylinderValues c = cylinderValues(detector, projections, frames[q], matrices[q]);
				offsets.push_back(c.offset);
				radii.push_back(c.radius);
				principalPoints.push_back(c.principalPoint);
				ratios.push_back(c.verticalRatio);
			}
			program.setArgument("_offsetsCurvature", offsets);
			program.setArgument("_radiiCurvature", radii);
			program.setArgument("_principalPoints", principalPoints);
			program.setArgument("_detVerRatios", ratios);
		}

		/// The GPU form of a deformation: the deformation itself when it has one, else its field sampled on
		/// the grid of the image (kept in holder for the call).
		const GlDenseDeformation* gpuDeformation(const std::shared_ptr<Deformation>& deformation, const SharedImage& grid,
			std::unique_ptr<GlDenseDeformation>& holder)
		{
			if (!deformation)
				return nullptr;
			if (const auto* dense = dynamic_cast<const GlDenseDeformation*>(deformation.get()))
				return dense;
			holder = GlDenseDeformation::createFrom(*deformation, grid);
			return holder.get();
		}

		/// The inverse of an output set's deformation, drawn into by the projector: null when the set has none
		/// or when it cannot be inverted (logged; the projection then runs without it).
		std::shared_ptr<GlDenseDeformation> invertedDeformation(const SharedImageSet& set)
		{
			if (!set.deformation(-1))
				return nullptr;
			InvertDeformationAlgorithm inversion(set);
			inversion.compute();
			if (inversion.status() != 0)
			{
				LOG_ERROR(kCategory, "Unable to invert the volume deformation");
				return nullptr;
			}
			return inversion.inverseDeformation();
		}

		/// Places a projection-side deformation: the detector's texture coordinates to world and back, in
		/// the placement of the projection set's reference image, with which the deformation is bound.
		void setDetectorPlacement(GL::Program& program, const SharedImage& reference)
		{
			program.setArgument("_detectorTextureToWorld", reference.textureToWorldMatrix());
			program.setArgument("_detectorWorldToTexture", reference.worldToTextureMatrix());
		}

		/// The slices (or frames) per draw for a target: tilesPerCore screen tiles for every core (a software
		/// renderer shares a draw among its threads by 64 x 64 tiles), within the GL limits.
		detail::SliceAtlas sliceAtlasFor(const ImageDescriptor& target, int tilesPerCore)
		{
			const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
			return detail::planSliceAtlas(target.width, target.height, target.slices, GL::getInt(GL_MAX_TEXTURE_SIZE), tilesPerCore * cores);
		}

		/// One cell of an atlas draw: where the cell is copied to.
		struct Cell
		{
			GlImage* target;
			int slice;
		};

		/// The atlases of one call, one per pixel type and channel count of the targets drawn (a copy moves
		/// texels between textures of one format only: a backprojection's partial sums are float while an
		/// integer volume takes its last draw), each made (or taken from the kept work images) on first use.
		struct Atlas
		{
			detail::GlWorkImages* workImages = nullptr;
			std::vector<std::shared_ptr<GlImage>> images;

			std::shared_ptr<GlImage>& imageFor(const ImageDescriptor& cell)
			{
				for (std::shared_ptr<GlImage>& image : images)
					if (image->descriptor().pixelType == cell.pixelType && image->descriptor().channels == cell.channels)
						return image;
				return images.emplace_back();
			}
		};

		/// Draws the cells in one draw into the atlas (as many rows as they fill) and copies cell c into its
		/// target's slice. Every cell drawn is copied, so an atlas taken from earlier calls shows nothing old.
		void drawCells(GL::ImageProgram& program, const std::vector<Cell>& cells, const detail::SliceAtlas& layout, Atlas& atlasOfCall)
		{
			const ImageDescriptor& d = cells.front().target->descriptor();
			std::shared_ptr<GlImage>& atlas = atlasOfCall.imageFor(d);
			if (!atlas)
			{
				ImageDescriptor grid = d;
				grid.width = d.width * layout.columns;
				grid.height = d.height * layout.rows;
				grid.slices = 1;
				atlas = detail::workImage(atlasOfCall.workImages, grid);
				if (!atlas)
					throw std::runtime_error("Cannot create the atlas texture of the projector");
			}
			const int rows = (int(cells.size()) + layout.columns - 1) / layout.columns;
			program.setArgument("_atlasColumns", layout.columns);
			program.compute(*atlas,
				GL::ImageProgram::Cuboid(Eigen::Vector3i(0, 0, 0), Eigen::Vector3i(d.width * layout.columns - 1, d.height * rows - 1, 0)));
			for (size_t c = 0; c < cells.size(); ++c)
				glCopyImageSubData(atlas->id(), atlas->target(), 0, int(c % size_t(layout.columns)) * d.width,
					int(c / size_t(layout.columns)) * d.height, 0, cells[c].target->id(), cells[c].target->target(), 0, 0, 0, cells[c].slice,
					d.width, d.height, 1);
		}

		/// Draws the slices of the region of a 3-D target (whole rows and columns) through the atlas,
		/// layout.slicesPerDraw slices per draw.
		void drawSlices(GL::ImageProgram& program, GlImage& target, const GL::ImageProgram::Cuboid& region, const detail::SliceAtlas& layout,
			Atlas& atlas)
		{
			const ImageDescriptor& d = target.descriptor();
			Eigen::Vector3i lo, hi;
			if (!region.clamped(Eigen::Vector3i(d.width, d.height, d.slices), lo, hi))
				return;
			program.setArgument("_targetSize", Eigen::Vector3i(d.width, d.height, d.slices));
			for (int z = lo.z(); z <= hi.z(); z += layout.slicesPerDraw)
			{
				std::vector<Cell> cells;
				for (int c = z; c <= std::min(hi.z(), z + layout.slicesPerDraw - 1); ++c)
					cells.push_back({&target, c});
				program.setArgument("_firstSlice", z);
				drawCells(program, cells, layout, atlas);
			}
		}

		/// Frames per forward draw: as for the slices of a volume (at most 64, the shader's uniform arrays),
		/// when every frame's target has the first one's format; else one.
		detail::SliceAtlas frameAtlasFor(GpuPassPlan& plan, const std::vector<int>& frames)
		{
			if (frames.size() < 2)
				return {};
			const ImageDescriptor& first = plan.targetGl(frames.front()).descriptor();
			for (int i : frames)
			{
				const ImageDescriptor& d = plan.targetGl(i).descriptor();
				if (d.width != first.width || d.height != first.height || d.slices != 1 || d.pixelType != first.pixelType || d.channels != first.channels)
					return {};
			}
			ImageDescriptor stack = first;
			stack.slices = std::min(int(frames.size()), 64);
			return sliceAtlasFor(stack, 8);
		}

		/// Fills an output image with zero original values (nothing takes part in its sum).
		void zero(SharedImage& image)
		{
			ImageMath::Array<SharedImage> leaf(&image);
			leaf.assign(ImageMath::Scalar<double>(0.0));
		}
	}

	GlCBCTProjector::GlCBCTProjector(const SharedImageSet& domain, const SharedImageSet& range)
		: CBCTProjector(&domain, &range)
	{
	}

	GlCBCTProjector::~GlCBCTProjector()
	{
		m_backwardPrograms.reset();
		m_forwardPrograms.reset();
	}

	std::unique_ptr<LinearOperator> GlCBCTProjector::clone() const
	{
		auto copy = std::make_unique<GlCBCTProjector>(*domainRef(), *rangeRef());
		Properties properties;
		configuration(&properties);
		copy->configure(&properties);
		return copy;
	}

	int GlCBCTProjector::maxBatchSize()
	{
		if (!GL::hasCurrentContext())
			return 0;
		return std::max(0, GpuPassPlan::textureUnits() - 2);
	}

	void GlCBCTProjector::ensurePrograms() const
	{
		if (!m_forwardPrograms)
			m_forwardPrograms = std::make_unique<GL::ProgramCache>(std::make_unique<GL::ImageProgram>("OstrelanCT/GlCBCTProjectorForward.frag", "",
																	   false, GL::ImageProgram::NormalizedPixelCenters, GL::Program::Verbose),
				10);
		if (!m_backwardPrograms)
			m_backwardPrograms = std::make_unique<GL::ProgramCache>(std::make_unique<GL::ImageProgram>("OstrelanCT/GlCBCTProjectorBackward.frag", "",
																		false, GL::ImageProgram::NormalizedPixelCenters, GL::Program::Verbose),
				10);
	}

	namespace GlCBCTProjectorDetail
	{
		/// Checks shared by both directions; fills the work's input side. InvalidInput / Failure, or Success.
		Status prepare(const ImageMath::ExprBase& input, const SharedImageSet& output, const SharedImageSet& projections,
			const ImageMath::ExprBase* update, int& channels)
		{
			if (!projections.components().get<ConeBeamMetadata>())
			{
				LOG_ERROR(kCategory, "Projections don't have ConeBeamMetadata");
				return Status::InvalidInput;
			}
			if (!detail::updateHoldsVariable(update))
				return Status::Failure;
			channels = input.imgDesc().channels;
			if (channels < 1 || channels > 4)
			{
				LOG_ERROR(kCategory, "The projector works on 1 to 4 channels; the input has " << channels);
				return Status::InvalidInput;
			}
			for (int i : takingPart(output))
				if (output.get(i)->descriptor().channels != channels)
				{
					LOG_ERROR(kCategory, "The output image " << i << " has " << output.get(i)->descriptor().channels << " channels for a result of "
											<< channels);
					return Status::InvalidInput;
				}
			return Status::Success;
		}

		/// Settles how the input is read, where the result goes and how the update is applied.
		GpuPassPlan makePlan(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y, const ImageMath::ExprBase* update,
			int channels, bool interpolate, detail::GlWorkImages* workImages)
		{
			// Six units stay for the partial sums, masks and deformations; the input's leaves are read with the
			// direction's filter (a backprojection then sizes its batches to what the input needs per frame).
			GpuPassPlan::Options options;
			options.category = kCategory;
			options.shaderName = "the projector's shaders";
			options.readFilter = interpolate ? ImageMath::MagFilter::Linear : ImageMath::MagFilter::Nearest;
			options.reservedUnits = 6;
			options.workImages = workImages;
			return GpuPassPlan(input, x, takingPart(x), y, takingPart(y), update, channels, options);
		}

		/// Runs one direction's GL work; any exception ends the call with Failure, logged with the given prefix.
		template <typename Body>
		Status guarded(const char* needsContext, const char* logPrefix, Body&& body)
		{
			try
			{
				if (!GL::hasCurrentContext())
					throw std::runtime_error(needsContext);
				body();
			}
			catch (const std::exception& e)
			{
				LOG_ERROR(kCategory, logPrefix << e.what());
				return Status::Failure;
			}
			return Status::Success;
		}
	}

	Status GlCBCTProjector::apply(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		using namespace GlCBCTProjectorDetail;
		int channels = 1;
		const Status s = prepare(input, y, y, update, channels);
		if (s != Status::Success)
			return s;
		// The forward projection logs the exception's text alone, the backprojection with a prefix.
		bool finished = true;
		const Status status = guarded("The forward projection needs a current OpenGL context", "", [&] {
			ensurePrograms();
			finished = forward(channels, input, x, y, update);
		});
		return status == Status::Success && !finished ? Status::Cancelled : status;
	}

	Status GlCBCTProjector::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		using namespace GlCBCTProjectorDetail;
		int channels = 1;
		const Status s = prepare(input, y, x, update, channels);
		if (s != Status::Success)
			return s;
		bool finished = true;
		const Status status = guarded("The backprojection needs a current OpenGL context", "Exception:", [&] {
			ensurePrograms();
			finished = backward(channels, input, x, y, update);
		});
		return status == Status::Success && !finished ? Status::Cancelled : status;
	}

	namespace GlCBCTProjectorDetail
	{
		/// Waits for the GL queue now and then during a long chain of draws into one image, so that a driver
		/// does not hold the whole chain queued (some reset a context whose work runs too long). The first
		/// draw is waited for and timed; later, the queue is waited for whenever the draws queued since the
		/// last wait are expected to take longer than the budget (ms). Without a budget nothing waits.
		class GlFinishBudget
		{
		public:
			explicit GlFinishBudget(std::optional<double> budget) : m_budget(budget) {}

			void beforeDraw()
			{
				if (m_budget)
					m_timer.reset();
			}

			void afterDraw(bool first)
			{
				if (!m_budget)
					return;
				if (first)
				{
					glFinish();
					m_queued = 0;
					m_drawTime = m_timer.getPassedMsAndReset();
				}
				else if (double(m_queued) * m_drawTime > *m_budget)
				{
					glFinish();
					m_queued = 0;
					m_timer.reset();
				}
				else
					++m_queued;
			}

		private:
			std::optional<double> m_budget;
			Timer m_timer;
			int m_queued = 0;
			double m_drawTime = 0.0;
		};

		/// What every draw of one forward projection shares: the sets, the plan, the detector, the
		/// includes bound once per call and the partial sums' unit.
		struct ForwardPass
		{
			const SharedImageSet& x;
			SharedImageSet& y;
			GpuPassPlan& plan;
			Detector detector;
			/// deformIn, deformOut and maskOut, the same for every draw.
			GpuPassPlan::Includes fixed;
			int accumUnit = 0;
			/// Frames per draw side by side in an atlas (one volume without an update in the shader).
			detail::SliceAtlas layout;
		};

		/// One forward draw: volume j into the listed frames, into drawInto for one frame or through the
		/// atlas, adding accum when there is one.
		struct ForwardDraw
		{
			std::vector<int> frames;
			int volume = 0;
			GlImage* drawInto = nullptr;
			const GlImage* accum = nullptr;
			const GL::MultiAbstractInclude* exprOut = nullptr;
		};

		std::string forwardDefines(const ForwardPass& pass, const ForwardDraw& draw)
		{
			std::string defines;
			if (pass.detector.cylindrical)
				defines += "\n#define CYLINDRICAL_DETECTOR\n";
			if (draw.accum)
				defines += "\n#define ACCUMULATE\n";
			if (draw.frames.size() > 1)
				defines += "\n#define FRAME_ATLAS\n#define NUMFRAMES " + std::to_string(draw.frames.size()) + "\n";
			return defines;
		}

		/// The uniforms of one forward draw (the includes are bound apart).
		void setForwardUniforms(GL::Program& program, const ForwardPass& pass, const ForwardDraw& draw, const GL::Sampler& accumSampler)
		{
			// The volume's grid and placement are x's; its values come through "exprIn".
			const SharedImage& volume = *pass.x.get(draw.volume);
			const ImageDescriptor& frameDesc = pass.y.get(draw.frames.front())->descriptor();
			program.setArgument("_halfPixel", Eigen::Vector2f(0.5f / float(frameDesc.width), 0.5f / float(frameDesc.height)));
			program.setArgument("_vbox", volume.extent());
			program.setArgument("_step", 1.f / float(volume.descriptor().width));
			program.setArgument("_spacing", volume.spacing());
			GpuPassPlan::setOutputNormalization(program, draw.drawInto->descriptor());
			std::vector<Eigen::Matrix4d> matrices, inverses;
			for (int i : draw.frames)
			{
				matrices.push_back(GeometryUtils::matrixGlToImageTopLeft(pass.y, i) * pass.x.matrixToWorld(draw.volume));
				inverses.push_back(matrices.back().inverse());
			}
			program.setArgument("_matInv", inverses);
			if (pass.detector.cylindrical)
				setCylinderValues(program, pass.detector, pass.y, draw.frames, matrices);
			bindAccumulation(program, draw.accum, pass.accumUnit, accumSampler);
			if (pass.fixed.deformIn)
			{
				program.setArgument("_volumeToWorld", pass.x.matrixToWorld(draw.volume));
				program.setArgument("_worldToVolume", Eigen::Matrix4d(pass.x.matrixToWorld(draw.volume).inverse()));
			}
			if (pass.fixed.deformOut)
				setDetectorPlacement(program, *pass.y.get(-1));
			if (draw.frames.size() > 1)
				program.setArgument("_frameSize", Eigen::Vector2i(frameDesc.width, frameDesc.height));
		}

		/// Binds the includes of a draw: the deformations with the placement of their set's reference image,
		/// the others under their names.
		void bindProjectorIncludes(GL::Program& program, const GpuPassPlan::Includes& includes, const SharedImage* deformInReference,
			const SharedImage* deformOutReference)
		{
			if (includes.deformIn)
				includes.deformIn->setIncludeArguments(program, *deformInReference, "deformIn");
			GpuPassPlan::bindIncludes(program, {includes.maskIn});
			if (includes.deformOut)
				includes.deformOut->setIncludeArguments(program, *deformOutReference, "deformOut");
			GpuPassPlan::bindIncludes(program, {includes.maskOut, includes.exprIn, includes.exprOut});
		}
	}

	bool GlCBCTProjector::forward(int channels, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		using namespace GlCBCTProjectorDetail;
		GpuPassPlan plan = makePlan(input, x, y, update, channels, p_interpolateInputApply.value(), workImages());
		const std::vector<int> volumes = takingPart(x);
		const std::vector<int> frames = takingPart(y);
		ForwardPass pass{x, y, plan, detectorOf(y), {}, GpuPassPlan::textureUnits() - 1, {}};
		const GL::Sampler accumSampler(GL_CLAMP_TO_EDGE, GL_NEAREST, GL_NEAREST);
		const std::unique_ptr<GL::MultiAbstractInclude> maskOut = GpuPassPlan::maskInclude(y.mask(-1), p_useMaskOutputApply.value(), "maskOut");
		pass.fixed.maskOut = maskOut.get();
		std::unique_ptr<GlDenseDeformation> sampledDeformation;
		const GlDenseDeformation* deformation = x.size() > 0 ? gpuDeformation(x.deformation(-1), *x.get(-1), sampledDeformation) : nullptr;
		const std::unique_ptr<GL::MultiAbstractInclude> deformIn = deformation ? deformation->createMultiInclude("deformIn") : nullptr;
		pass.fixed.deformIn = deformIn.get();
		// The includes bind from unit 0 up (one texture per mask, deformation and image leaf) and must stay
		// below the partial sums' unit.
		if (4 + plan.inputTextures(1) + plan.updateTextures() > pass.accumUnit)
			throw std::runtime_error("The input and update expressions read more images than the GL implementation has texture units");
		// The volumes of one projection are summed in a chain of draws.
		std::vector<std::vector<int>> perVolume;
		for (int j : volumes)
			perVolume.push_back({j});
		const std::vector<detail::BatchDraw> chain = detail::drawChain(perVolume, false);
		// One volume without an update in the shader: every frame is one draw straight into its target, so
		// frames of one grid can share a draw side by side in an atlas.
		pass.layout = volumes.size() == 1 && !plan.updateInShader() ? frameAtlasFor(plan, frames) : detail::SliceAtlas();
		Atlas atlas{workImages(), {}};

		GL::StateGuard guard(GL::StateGuard::Output);
		glDisable(GL_BLEND);
		// Written through the inverse of the projection set's deformation, so that the set read through its
		// deformation shows the projection; the deformation is set-wide, so it is inverted once for all frames.
		const std::shared_ptr<GlDenseDeformation> inverse = invertedDeformation(y);
		const std::unique_ptr<GL::MultiAbstractInclude> deformOut = inverse ? inverse->createMultiInclude("deformOut") : nullptr;
		pass.fixed.deformOut = deformOut.get();

		const auto run = [&](const ForwardDraw& draw) {
			GpuPassPlan::Includes includes = pass.fixed;
			const std::unique_ptr<GL::MultiAbstractInclude> maskIn = GpuPassPlan::maskInclude(x.mask(draw.volume), p_useMaskInputApply.value(), "maskIn");
			const std::unique_ptr<GL::MultiAbstractInclude> exprIn = plan.inputInclude({draw.volume});
			includes.maskIn = maskIn.get();
			includes.exprIn = exprIn.get();
			includes.exprOut = draw.exprOut;
			auto* program = static_cast<GL::ImageProgram*>(m_forwardPrograms->getProgram(includes.inCacheOrder(), forwardDefines(pass, draw)));
			program->enable();
			setForwardUniforms(*program, pass, draw, accumSampler);
			bindProjectorIncludes(*program, includes, x.get(-1), y.get(-1));
			GL::Debug::checkAndThrow(true, nullptr, -1);
			if (draw.frames.size() > 1)
			{
				std::vector<Cell> cells;
				for (int i : draw.frames)
					cells.push_back({&plan.targetGl(i), 0});
				drawCells(*program, cells, pass.layout, atlas);
			}
			else
				program->compute(*draw.drawInto);
			endDraw(*program, draw.accum != nullptr, pass.accumUnit);
		};

		// With a progress to report to, every draw (a group of frames in an atlas, else one frame) is waited
		// for, and a cancel stops the projection between two of them.
		const size_t perDraw = pass.layout.slicesPerDraw > 1 ? size_t(pass.layout.slicesPerDraw) : 1;
		Progress::Task task(drawProgress(), int((frames.size() + perDraw - 1) / perDraw), "Projecting...");
		task.displayUpdates = true;
		const auto drawDone = [&task] {
			if (!task.progress())
				return true;
			glFinish();
			task.incrementStep();
			return !task.wasCanceled();
		};
		if (pass.layout.slicesPerDraw > 1)
		{
			for (size_t first = 0; first < frames.size(); first += size_t(pass.layout.slicesPerDraw))
			{
				ForwardDraw draw;
				draw.frames.assign(frames.begin() + long(first), frames.begin() + long(std::min(frames.size(), first + size_t(pass.layout.slicesPerDraw))));
				draw.volume = volumes.front();
				draw.drawInto = &plan.targetGl(draw.frames.front());
				run(draw);
				for (int i : draw.frames)
					plan.target(i).setDirtyGl();
				if (!drawDone())
					return false;
			}
		}
		else
			for (int i : frames)
			{
				if (volumes.empty())
				{
					zero(plan.target(i));
					continue;
				}
				GlImage& targetGl = plan.targetGl(i);
				for (const detail::BatchDraw& link : chain)
				{
					const bool last = link.drawInto < 0;
					const std::unique_ptr<GL::MultiAbstractInclude> exprOut = last ? plan.updateInclude(i) : nullptr;
					ForwardDraw draw;
					draw.frames = {i};
					draw.volume = link.frames.front();
					draw.drawInto = last ? &targetGl : &plan.scratch(link.drawInto, targetGl.descriptor());
					draw.accum = link.accumulate >= 0 ? plan.scratchIfMade(link.accumulate) : nullptr;
					draw.exprOut = exprOut.get();
					run(draw);
				}
				plan.target(i).setDirtyGl();
				if (!drawDone())
					return false;
			}
		plan.finish();
		glFinish();
		return true;
	}

	namespace GlCBCTProjectorDetail
	{
		/// What every draw of one backprojection shares: the sets, the plan, the detector, the includes bound
		/// once per call and the settings read once.
		struct BackwardPass
		{
			const SharedImageSet& x;
			SharedImageSet& y;
			GpuPassPlan& plan;
			Detector detector;
			/// deformIn, maskIn and deformOut, the same for every draw.
			GpuPassPlan::Includes fixed;
			Eigen::Vector2d fade = Eigen::Vector2d::Zero();
			bool sampler3D = false;
			int accumUnit = 0;
			CBCTProjector::BackprojectionWeight weight = CBCTProjector::BackprojectionWeight::Adjoint;
		};

		/// One backprojection draw into volume image `volume`: its batch of projections, where it draws,
		/// the partial sum it adds, and what the set-up derives from them.
		struct BackwardDraw
		{
			const detail::BatchDraw* batch = nullptr;
			int volume = 0;
			GlImage* drawInto = nullptr;
			const GlImage* accum = nullptr;
			/// The batch's volume-to-clip matrices, in its frames' order.
			std::vector<Eigen::Matrix4d> matrices;
			/// The factor of each matrix in the shader's matrix image (empty: 1).
			std::vector<double> scales;
			/// The slices a slab draw covers (the whole volume otherwise).
			GL::ImageProgram::Cuboid region;
			std::string defines;
		};

		/// Derives the matrices, the region and the defines of a draw.
		void setUpBackwardDraw(const BackwardPass& pass, BackwardDraw& draw, const GlImage& target, const detail::SliceAtlas& layout,
			bool volumeDeformed)
		{
			const std::vector<int>& batch = draw.batch->frames;
			const Eigen::Matrix4d volumeToWorld = pass.y.matrixToWorld(draw.volume);
			draw.matrices.clear();
			for (int n : batch)
				draw.matrices.push_back(GeometryUtils::matrixGlToImageTopLeft(pass.x, n) * volumeToWorld);
			// The shader takes the detector's size in pixels from the batch's first frame.
			draw.scales.clear();
			if (pass.weight == CBCTProjector::BackprojectionWeight::Distance)
			{
				const ImageDescriptor& first = pass.x.get(batch.front())->descriptor();
				for (const Eigen::Matrix4d& m : draw.matrices)
					draw.scales.push_back(distanceWeightScale(m, Eigen::Vector2d(first.width, first.height)));
			}

			// A slab draw covers the slices its frusta reach, widened by the fade-off margins.
			const ImageDescriptor& targetDesc = target.descriptor();
			if (draw.batch->slab)
			{
				const Eigen::Vector2i slab = detail::slabOfBatch(pass.x, batch, draw.matrices, pass.y.get(draw.volume)->descriptorWorld(), pass.fade);
				draw.region = GL::ImageProgram::Cuboid(Eigen::Vector3i(0, 0, slab.x()), Eigen::Vector3i(targetDesc.width, targetDesc.height, slab.y()));
			}

			std::string& defines = draw.defines;
			defines = GL::ImageProgram::genericSamplerDefine(pass.sampler3D);
			defines += "\n#define NUMPROJ " + std::to_string(batch.size());
			defines += "\n#define ADD_ALL_PROJECTIONS";
			for (size_t k = 0; k < batch.size(); ++k)
				defines += " ADD_PROJECTION(" + std::to_string(k) + ")";
			defines += "\n#define EXPRIN_NUM_IMG " + std::to_string(batch.size());
			if (pass.detector.cylindrical)
				defines += "\n#define CYLINDRICAL_DETECTOR";
			if (draw.accum)
				defines += draw.accum->target() == GL_TEXTURE_3D ? "\n#define ACCUMULATE\n" : "\n#define ACCUMULATE\n#define ACCUMULATE_2D\n";
			// A displaced voxel may leave the box, so a volume deformation keeps the per-voxel test.
			if (!volumeDeformed && detail::boxInFrontOfDetectors(draw.matrices, target.extent()))
				defines += "\n#define VOLUME_IN_FRONT\n";
			if (layout.slicesPerDraw > 1)
				defines += "\n#define SLICE_ATLAS\n";
			if (pass.weight == CBCTProjector::BackprojectionWeight::Distance)
				defines += "\n#define WEIGHT_DISTANCE\n";
			else if (pass.weight == CBCTProjector::BackprojectionWeight::Coverage)
				defines += "\n#define WEIGHT_COVERAGE\n";
		}

		/// The uniforms of one backprojection draw (the includes and the matrix image are bound apart).
		void setBackwardUniforms(GL::Program& program, const BackwardPass& pass, const BackwardDraw& draw, const GlImage& target,
			const GL::Sampler& accumSampler)
		{
			const ImageDescriptor& first = pass.x.get(draw.batch->frames.front())->descriptor();
			program.setArgument("_halfPixel", Eigen::Vector2f(0.5f / float(first.width), 0.5f / float(first.height)));
			program.setArgument("_vbox", target.extent());
			program.setArgument("_spacing", target.spacing());
			program.setArgument("fadeOff", pass.fade);
			GpuPassPlan::setOutputNormalization(program, draw.drawInto->descriptor());
			if (pass.detector.cylindrical)
				setCylinderValues(program, pass.detector, pass.x, draw.batch->frames, draw.matrices);
			bindAccumulation(program, draw.accum, pass.accumUnit, accumSampler);
			if (pass.fixed.deformIn)
				setDetectorPlacement(program, *pass.x.get(-1));
			if (pass.fixed.deformOut)
			{
				const Eigen::Matrix4d volumeToWorld = pass.y.matrixToWorld(draw.volume);
				program.setArgument("_volumeToWorld", volumeToWorld);
				program.setArgument("_worldToVolume", Eigen::Matrix4d(volumeToWorld.inverse()));
			}
		}
	}

	bool GlCBCTProjector::backward(int channels, const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
		const ImageMath::ExprBase* update) const
	{
		using namespace GlCBCTProjectorDetail;
		GpuPassPlan plan = makePlan(input, x, y, update, channels, p_interpolateInputAdjoint.value(), workImages());
		const std::vector<int> frames = takingPart(x);
		const std::vector<int> volumes = takingPart(y);
		const int units = GpuPassPlan::textureUnits();
		BackwardPass pass{x, y, plan, detectorOf(x), {}, p_fadeOff.value(), x.get(-1) && x.get(-1)->dimension() == 3, units - 1};
		pass.weight = backprojectionWeight();
		bool volumeMasks = false;
		for (int i : volumes)
			volumeMasks = volumeMasks || (p_useMaskOutputApplyAdjoint.value() && y.mask(i) && y.mask(i)->glMask());
		const bool projectionMask = p_useMaskInputApplyAdjoint.value() && x.mask(-1) && x.mask(-1)->glMask();
		const bool deformed = bool(y.deformation(-1));
		// The projections are read through their own deformation (its field takes a unit too).
		std::unique_ptr<GlDenseDeformation> sampledDeformation;
		const GlDenseDeformation* projectionDeformation =
			x.size() > 0 ? gpuDeformation(x.deformation(-1), *x.get(-1), sampledDeformation) : nullptr;
		const std::unique_ptr<GL::MultiAbstractInclude> deformIn =
			projectionDeformation ? projectionDeformation->createMultiInclude("deformIn") : nullptr;
		pass.fixed.deformIn = deformIn.get();
		// The "exprIn" include binds one texture per batch frame for each of its set leaves (one in all for
		// any other leaf); masks, deformations and the update's leaves bind one each.
		detail::BatchTextures textures;
		textures.units = units;
		textures.perFrame = plan.inputTextures(2) - plan.inputTextures(1);
		textures.fixed = plan.inputTextures(1) - textures.perFrame + (volumeMasks ? 1 : 0) + (projectionMask ? 1 : 0) + (deformed ? 1 : 0) +
			(deformIn ? 1 : 0) + plan.updateTextures();
		// A projection deformation reads the projections beyond the frusta that bound the slab of a batch,
		// so the draws then cover the whole volume.
		const detail::BackprojectionBatchPlan batches =
			detail::planBackprojectionBatches(frames, textures, p_localizeBackprojection.value() && !deformIn);
		const GL::Sampler accumSampler(GL_CLAMP_TO_EDGE, GL_NEAREST, GL_NEAREST);
		const std::unique_ptr<GL::MultiAbstractInclude> maskIn =
			GpuPassPlan::maskInclude(x.mask(-1), p_useMaskInputApplyAdjoint.value(), "maskIn");
		pass.fixed.maskIn = maskIn.get();

		// The draws below sum in the shader; blending must be off whatever the caller left.
		GL::StateGuard guard(GL::StateGuard::Output);
		glDisable(GL_BLEND);
		// The volume set's deformation is set-wide: it is inverted once for every volume image.
		const std::shared_ptr<GlDenseDeformation> inverse = invertedDeformation(y);
		const std::unique_ptr<GL::MultiAbstractInclude> deformOut = inverse ? inverse->createMultiInclude("deformOut") : nullptr;
		pass.fixed.deformOut = deformOut.get();

		// With a progress to report to, every batch is waited for, so that the bar shows work done rather
		// than work queued.
		Progress::Task task(drawProgress(), int(volumes.size() * batches.draws.size()), "Backprojecting...");
		task.displayUpdates = true;
		for (int i : volumes)
		{
			if (frames.empty())
			{
				zero(plan.target(i));
				continue;
			}
			GlImage& targetGl = plan.targetGl(i);
			const ImageDescriptor& targetDesc = targetGl.descriptor();
			// Every atlas draw ends in a copy that waits for it; at 32 tiles per core a 128^3 volume takes
			// 64 slices per draw instead of 16 on 8 cores (two alternating pairs of runs on a loaded
			// machine: about a fifth less wall-clock time, the same CPU time).
			const detail::SliceAtlas layout = sliceAtlasFor(targetDesc, 32);
			Atlas atlas{workImages(), {}};
			const std::unique_ptr<GL::MultiAbstractInclude> maskOut =
				GpuPassPlan::maskInclude(y.mask(i), p_useMaskOutputApplyAdjoint.value(), "maskOut");

			// The running sum of localised draws starts at zero.
			GlImage* sum = nullptr;
			if (batches.runningSum)
			{
				sum = &plan.scratch(0, targetDesc);
				const float zeros[4] = {0.f, 0.f, 0.f, 0.f};
				glClearTexImage(sum->id(), 0, GL_RGBA, GL_FLOAT, zeros);
			}

			GlFinishBudget budget(p_backprojectionMaxTimeToGlFinish.value());
			BackwardDraw draw;
			draw.volume = i;
			for (size_t b = 0; b < batches.draws.size(); ++b)
			{
				GL::Debug::checkAndThrow(true, nullptr, -1);
				draw.batch = &batches.draws[b];
				const bool last = draw.batch->drawInto < 0;
				budget.beforeDraw();
				draw.drawInto = last ? &targetGl : &plan.scratch(draw.batch->drawInto, targetDesc);
				draw.accum = draw.batch->accumulate >= 0 ? plan.scratchIfMade(draw.batch->accumulate) : nullptr;
				draw.region = GL::ImageProgram::Cuboid();
				setUpBackwardDraw(pass, draw, targetGl, layout, deformOut != nullptr);

				const std::unique_ptr<GL::MultiAbstractInclude> exprIn = plan.inputInclude(draw.batch->frames);
				const std::unique_ptr<GL::MultiAbstractInclude> exprOut = last ? plan.updateInclude(i) : nullptr;
				GpuPassPlan::Includes includes = pass.fixed;
				includes.maskOut = maskOut.get();
				includes.exprIn = exprIn.get();
				includes.exprOut = exprOut.get();
				auto* program = static_cast<GL::ImageProgram*>(m_backwardPrograms->getProgram(includes.inCacheOrder(), draw.defines));

				program->enable();
				const ProjectionMatrixImage matrixImage(draw.matrices, draw.scales);
				setBackwardUniforms(*program, pass, draw, targetGl, accumSampler);
				bindProjectorIncludes(*program, includes, x.get(-1), y.get(-1));
				GL::Debug::checkAndThrow(true, nullptr, -1);
				if (layout.slicesPerDraw > 1)
					drawSlices(*program, *draw.drawInto, draw.region, layout, atlas);
				else
					program->compute(*draw.drawInto, draw.region);
				endDraw(*program, draw.accum != nullptr, pass.accumUnit);
				if (draw.batch->slab)
				{
					// Carry the slab's new partial sums over into the running sum.
					Eigen::Vector3i lo, hi;
					if (draw.region.clamped(Eigen::Vector3i(targetDesc.width, targetDesc.height, targetDesc.slices), lo, hi))
						glCopyImageSubData(draw.drawInto->id(), draw.drawInto->target(), 0, lo.x(), lo.y(), lo.z(), sum->id(), sum->target(), 0,
							lo.x(), lo.y(), lo.z(), hi.x() - lo.x() + 1, hi.y() - lo.y() + 1, hi.z() - lo.z() + 1);
				}
				budget.afterDraw(b == 0);
				if (task.progress())
				{
					glFinish();
					task.incrementStep();
					if (task.wasCanceled())
						return false;
				}
			}
			plan.target(i).setDirtyGl();
			glFinish();
		}
		plan.finish();
		glFinish();
		return true;
	}
}
