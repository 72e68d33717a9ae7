/*
 * Draws a mesh into the GPU image of each frame of a set, seen through that frame's own projection
 * and model-view matrices. One framebuffer, one renderer and one GPU mesh serve all frames, and a
 * frame that cannot be rendered is skipped without stopping the rest.
 */
#include "ct/data/GeometryUtils.h"
#include "ct/data/ProjectionUtils.h"

#include "host/core/Log.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlMeshRendererIntersectionLengths.h"
#include "host/gl/MeshGl.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/gl/ViewState.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mesh.h"
#include "host/lib/SharedImageSet.h"

#include <memory>

namespace Ostrelan::CT::Utils
{
	void meshForwardProjection(Mesh& mesh, SharedImageSet& set)
	{
		if (!GL::hasCurrentContext())
		{
			LOG_ERROR("CT.Utils", "Mesh forward projection needs a current OpenGL context; nothing was rendered.");
			return;
		}
		auto meshGl = std::make_unique<MeshGl>(mesh);
		auto framebuffer = std::make_unique<GL::Framebuffer>();
		auto renderer = std::make_unique<GlMeshRendererIntersectionLengths>();
		auto options = std::make_unique<GlMeshRendererIntersectionLengths::DisplayOptions>();
		options->clearTarget = true;
		{
			GL::StateGuard guard(GL::StateGuard::Depth | GL::StateGuard::Raster | GL::StateGuard::Output);
			for (int i = 0; i < set.size(); ++i)
			{
				auto [projection, modelView] = GeometryUtils::matrixComponentsGl(set, i);
				GlImage* target = set.gl(i);
				if (!target || !projection.allFinite() || !modelView.allFinite())
				{
					LOG_ERROR("CT.Utils", "Frame " << i << " has no GPU image or no geometry; it was not rendered.");
					continue;
				}
				framebuffer->bind();
				framebuffer->attach(GL::Texture(*target), GL_COLOR_ATTACHMENT0, 0);
				framebuffer->setDrawBuffers();
				const int width = target->descriptor().width, height = target->descriptor().height;
				glViewport(0, 0, width, height);
				// Negating the second row mirrors the picture vertically: a point at clip-space y
				// = 0.5 lands at -0.5.
				projection.row(1) *= -1.0;
				const GL::ViewState view(projection, modelView, Eigen::Vector4i(0, 0, width, height));
				renderer->render(*meshGl, *options, view);
				// Set only after rendering, so skipped frames are not marked.
				set.get(i)->setDirtyGl();
			}
			framebuffer->detachAll();
		}
		// The GPU objects go in reverse order of creation, after the guard's scope has ended and
		// before the function gives control back to a caller who may change the context.
		options.reset();
		renderer.reset();
		framebuffer.reset();
		meshGl.reset();
	}
}
